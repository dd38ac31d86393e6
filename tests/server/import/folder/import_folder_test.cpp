/*
 * Runs the import folder functions on real files in a scratch directory. A folder path is checked
 * first, an inventory then maps keys to the names and sizes found, and the selected files are read
 * by means of that inventory. The file tests put links, directories and oversized files in the
 * way, because the reader must refuse them at the time of reading and cannot rely on what the
 * inventory saw.
 */
#include "import/folder/import_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using FolderKind = ImportFolderError::Kind;
namespace fs = std::filesystem;

void write_install_file(const fs::path& path, std::string_view bytes) {
  // Binary mode keeps the byte count equal to the string's length on platforms that would
  // otherwise translate line ends; the sizes are compared below.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_install_file_of_size(const fs::path& path, std::size_t size) {
  write_install_file(path, "");
  // Growing an empty file fills it with zero bytes, so a file at the limit needs no buffer of that
  // size here.
  fs::resize_file(path, size);
}

class ImportFolderTest : public ::testing::Test {
protected:
  testing::ScratchDir scratch;
  // Must stay below scratch: members are initialised in the order they are declared, and this path
  // is built from it. GoogleTest makes a new fixture for each test, so no files carry over.
  fs::path root = scratch.path() / "install";
  void SetUp() override { fs::create_directory(root); }
};

TEST_F(ImportFolderTest, FolderPathsThatAreRefused) {
  fs::create_directory(scratch.path() / "real");
  fs::create_directory_symlink(scratch.path() / "real", scratch.path() / "linked");
  write_install_file(scratch.path() / "plain", "x");
  // The second path names the existing install folder, and joining with / keeps the ".." in it, so
  // it is refused for its spelling. The link is refused although it leads to a real folder.
  const std::pair<std::string, FolderKind> cases[] = {
      {"relative/install", FolderKind::SourcePathRejected},
      {(root / ".." / "install").string(), FolderKind::SourcePathRejected},
      {(scratch.path() / "linked").string(), FolderKind::SourcePathRejected},
      {(scratch.path() / "missing").string(), FolderKind::SourceFolderMissing},
      {(scratch.path() / "plain").string(), FolderKind::SourceNotAFolder},
  };
  for (const auto& [path, kind] : cases) {
    const auto checked = check_import_folder(path);
    // Stops the test here, since error() may only be read when there is no value.
    ASSERT_FALSE(checked.has_value()) << path;
    EXPECT_EQ(checked.error().kind, kind) << path;
  }
  EXPECT_TRUE(check_import_folder(root.string()).has_value());
}

TEST_F(ImportFolderTest, InventoryListsRecognisedPlainFilesUnderTheirKeys) {
  write_install_file(root / "USERS", "u");
  write_install_file(root / "config", "cc");
  write_install_file(root / "Chmotd.Lobby", "m");
  write_install_file(root / "readme.txt", "r");
  write_install_file(root / "chmotd.", "too short to name a channel");
  // A directory and a link under recognised names are passed over without an error, as is the
  // unknown readme.txt.
  fs::create_directory(root / "bans");
  write_install_file(scratch.path() / "outside", "o");
  fs::create_symlink(scratch.path() / "outside", root / "servers");
  const auto inventory = inventory_import_folder(root.string());
  ASSERT_TRUE(inventory.has_value()) << error_debug(inventory.error());
  // The key has its fixed part in lower case, while the name keeps the spelling on disk, which is
  // needed to open the file. "Chmotd.Lobby" gives the key "chmotd.Lobby", with the channel's own
  // capitals kept.
  EXPECT_EQ(*inventory, (ImportInventory{{"chmotd.Lobby", {"Chmotd.Lobby", 1}},
                                         {"config", {"config", 2}},
                                         {"users", {"USERS", 1}}}));

  // On a case-sensitive file system this is a second file beside USERS. Both come to the key
  // "users", and the inventory fails instead of choosing one.
  write_install_file(root / "users", "again");
  const auto duplicate = inventory_import_folder(root.string());
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), (ImportFolderError{FolderKind::DuplicateFile, "users", {}}));
}

TEST_F(ImportFolderTest, ReadsAreCappedAndRefuseEverythingButPlainFiles) {
  write_install_file_of_size(root / "users", kImportFileLimit);
  // The limit itself is still accepted, and one byte more is refused.
  write_install_file_of_size(root / "bans", kImportFileLimit + 1);
  fs::create_directory(root / "channels");
  write_install_file(scratch.path() / "outside", "secret");
  fs::create_symlink(scratch.path() / "outside", root / "servers");
  const auto full = read_import_file(root.string(), "users");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kImportFileLimit);
  // A missing but well-formed name such as "motd" is FileUnreadable. "users." and "a:b" do not
  // exist either but give FileRejected, so the name is judged before the file is looked for.
  // "../outside" does exist and is refused all the same.
  const std::pair<std::string, FolderKind> cases[] = {
      {"bans", FolderKind::FileTooLarge},   {"channels", FolderKind::FileRejected},
      {"servers", FolderKind::FileRejected}, {"../outside", FolderKind::FileRejected},
      {"..", FolderKind::FileRejected},     {"motd", FolderKind::FileUnreadable},
      {"users.", FolderKind::FileRejected}, {"a:b", FolderKind::FileRejected},
  };
  for (const auto& [name, kind] : cases) {
    const auto bytes = read_import_file(root.string(), name);
    ASSERT_FALSE(bytes.has_value()) << name;
    EXPECT_EQ(bytes.error().kind, kind) << name;
  }
}

TEST_F(ImportFolderTest, SelectedFilesFollowFamiliesAndTheChannelChoice) {
  write_install_file(root / "users", "u");
  write_install_file(root / "config", "c");
  write_install_file(root / "motd", "m");
  write_install_file(root / "chmotd.Lobby", "L");
  write_install_file(root / "chmotd.lobby", "l");
  write_install_file(root / "chmotd.Other", "o");
  const auto inventory = inventory_import_folder(root.string()).value();
  using Channels = std::set<std::string, std::less<>>;
  // The choice is matched without ASCII case, as the channels are: both spellings of the
  // chosen channel's file are read, the other channel's file is not.
  const auto files = read_selected_import_files(root.string(), inventory,
                                                {ImportFamily::Users, ImportFamily::Channels}, Channels{"LOBBY"});
  ASSERT_TRUE(files.has_value()) << error_debug(files.error());
  // One users file and two spellings of the chosen channel. The motd is left out because it goes
  // with the Config family.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ(files->at("users").view(), "u");
  EXPECT_EQ(files->at("chmotd.Lobby").view(), "L");
  EXPECT_EQ(files->at("chmotd.lobby").view(), "l");

  const auto with_config = read_selected_import_files(root.string(), inventory, {ImportFamily::Config}, std::nullopt);
  ASSERT_TRUE(with_config.has_value());
  EXPECT_EQ(with_config->size(), 2u); // config and motd
  const auto every_channel =
      read_selected_import_files(root.string(), inventory, {ImportFamily::Channels}, std::nullopt);
  ASSERT_TRUE(every_channel.has_value());
  // With no choice given the channels are not filtered, so chmotd.Other joins the two Lobby files.
  EXPECT_EQ(every_channel->size(), 3u);

  // A listed file swapped for a link before it is read is refused, not followed.
  write_install_file(scratch.path() / "elsewhere", "other bytes");
  fs::remove(root / "users");
  fs::create_symlink(scratch.path() / "elsewhere", root / "users");
  // The inventory is the one taken before the swap and still lists users as a plain file, so the
  // refusal has to come from the read itself.
  const auto swapped = read_selected_import_files(root.string(), inventory, {ImportFamily::Users}, std::nullopt);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind, FolderKind::FileRejected);
}

TEST(ImportFolderNames, PlainNamesAndKeys) {
  for (const auto* name : {"users", "chmotd.#Lobby", "a b"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
  // A backslash, a colon and a trailing space or dot are ordinary characters in Linux file names,
  // but Windows treats them specially. They are refused along with the real path parts.
  for (const auto* name : {"", ".", "..", "a/b", "a\\b", "c:x", "x ", "x."}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  EXPECT_EQ(inventory_key("CONFIG"), "config");
  EXPECT_EQ(inventory_key("MoTd"), "motd");
  // Only the prefix is lowered, because the rest is the channel's name. The fixed names must match
  // as a whole, so "users.bak" has no key.
  EXPECT_EQ(inventory_key("CHMOTD.Lobby"), "chmotd.Lobby");
  EXPECT_EQ(inventory_key("chmotd."), std::nullopt);
  EXPECT_EQ(inventory_key("users.bak"), std::nullopt);
}

} // namespace
} // namespace kestrum
