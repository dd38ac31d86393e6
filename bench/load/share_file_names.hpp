#pragma once

// The files the load programs publish: kestrum_load's share mode sends them through the
// protocol, kestrum_share_bench's sessions mode hands the same names straight to the share
// writer, so the two measure the same work. File names are built from fixed words, so that
// each search of the load's mix finds a known part of the files; runs of kShareAlbumFiles
// files share an artist's folder (an album), as a real client's list does; only the last
// file of each client holds kShareLastWord.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrum::bench {

inline constexpr std::array<std::string_view, 16> kShareArtists = {
    "beatles", "queen",  "madonna",   "nirvana", "radiohead", "blur", "oasis", "spitz",
    "abba",    "u2",     "coldplay",  "metallica", "prince", "bowie", "eagles", "doors"};
inline constexpr std::array<std::string_view, 24> kShareTitles = {
    "love", "song",  "night",  "dream", "live",  "remix", "summer", "heart",
    "world", "rain", "fire",   "winter", "blue", "yellow", "star",  "road",
    "angel", "ghost", "moon",  "sun",   "river", "city",  "girl",   "time"};
inline constexpr std::string_view kShareLastWord = "zzlast";
inline constexpr std::size_t kShareAlbumFiles = 12;

inline std::uint32_t share_mix(std::uint64_t n) {
  return static_cast<std::uint32_t>((n * 2654435761U) >> 7);
}

struct ShareFile {
  std::string directory; // with its trailing separator
  std::string name;
  std::uint64_t size = 0;
};

// File `file` of the `files` of client `client`, the same in every run.
inline ShareFile share_file(std::size_t client, std::size_t file, std::size_t files) {
  const std::uint64_t n = client * files + file;
  const std::string_view artist =
      kShareArtists[share_mix(client * 7919 + file / kShareAlbumFiles) % kShareArtists.size()];
  const std::string_view first = kShareTitles[share_mix(n) % kShareTitles.size()];
  const std::string_view second = kShareTitles[share_mix(n + 977) % kShareTitles.size()];
  ShareFile out;
  out.directory = fmt::format("C:\\music\\{}\\", artist);
  out.name = fmt::format("{} - {} {} {:07}{}.mp3", artist, first, second, n,
                         file + 1 == files ? fmt::format(" {}", kShareLastWord) : std::string());
  out.size = 3'000'000 + share_mix(n) % 5'000'000;
  return out;
}

} // namespace kestrum::bench
