// `kestrum inventory-vantrel` on the real binary: the listing of a folder written here,
// its order, the flags of links and of what cannot be read, and the failure lines.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

// Adds quotes but escapes nothing, so it fits only paths that the listing prints unchanged.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

TEST(VantrelInventory, ListsEntriesInComponentOrderWithTheirFlags) {
  const auto scratch = fresh_scratch("vantrel-inventory");
  // The listing prints the resolved root, so the expected path is made canonical too.
  const auto root = fs::canonical(scratch) / "install";
  fs::create_directories(root / "a");
  // The pair "a/b" and "a.txt" tells the two orders apart. As plain text "a.txt" would come first,
  // because '.' sorts before '/'; by component "a" is compared with "a.txt", so "a/b" comes first.
  write_install_file(root / "a" / "b", "");
  write_install_file(root / "a.txt", "abc");
  // Lies beside the root, not in it, so the link to it escapes while the link to "a" stays inside.
  write_install_file(scratch / "outside.txt", "secret");
  fs::create_symlink(scratch / "outside.txt", root / "out-link");
  fs::create_directory_symlink(root / "a", root / "linked-folder");

  const auto result = run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", root.string()}, scratch);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto lines = output_lines(result.out);
  // The root line and five entries. "linked-folder/b" is not among them: links are listed but not
  // followed.
  ASSERT_EQ(lines.size(), 6u) << result.out;
  EXPECT_EQ(lines[0], "root=" + quoted(root));
  // rfind with position 0 can match only at the start of the line.
  const auto starts = [](const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; };
  // The check stops before the number, since a folder's size depends on the file system.
  EXPECT_TRUE(starts(lines[1], "path=\"a\"\ttype=Some(Directory)\tsize=Some(")) << lines[1];
  EXPECT_NE(lines[1].find("\tsha256=None\tsymlink=false\tescape=false\tunreadable=false\t"
                          "suspected_secret_by_filename=false"),
            std::string::npos);
  EXPECT_TRUE(starts(lines[2], "path=\"a/b\"\ttype=Some(RegularFile)\tsize=Some(0)\tmodified=Some(SystemTime { intervals: "))
      << lines[2];
  // The SHA-256 of empty input: an empty file still gets a digest, while folders and links show
  // None.
  EXPECT_NE(lines[2].find("sha256=Some(\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\")"),
            std::string::npos);
  EXPECT_TRUE(starts(lines[3], "path=\"a.txt\"\ttype=Some(RegularFile)\tsize=Some(3)")) << lines[3];
  EXPECT_NE(lines[3].find("sha256=Some(\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\")"),
            std::string::npos);
  EXPECT_TRUE(starts(lines[4], "path=\"linked-folder\"\ttype=Some(Symlink)")) << lines[4];
  EXPECT_NE(lines[4].find("\tsha256=None\tsymlink=true\tescape=false\tunreadable=false\t"), std::string::npos);
  EXPECT_TRUE(starts(lines[5], "path=\"out-link\"\ttype=Some(Symlink)")) << lines[5];
  // No digest is given for the link, so nothing in the listing is derived from the content of the
  // file outside.
  EXPECT_NE(lines[5].find("\tsha256=None\tsymlink=true\tescape=true\tunreadable=false\t"), std::string::npos);

  // A link to the folder is inventoried as the folder; its root line shows the target.
  fs::create_directory_symlink(root, scratch / "install-link");
  const auto through_link =
      run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", (scratch / "install-link").string()}, scratch);
  ASSERT_EQ(through_link.exit_code, 0);
  EXPECT_EQ(output_lines(through_link.out)[0], "root=" + quoted(root));
}

TEST(VantrelInventory, RootsThatCannotBeUsed) {
  const auto scratch = fresh_scratch("vantrel-inventory-roots");
  fs::create_directory(scratch / "empty");
  write_install_file(scratch / "file", "x");
  const auto empty = run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", (scratch / "empty").string()}, scratch);
  EXPECT_EQ(empty.exit_code, 0);
  // An empty folder is a success, with the root line as the whole output.
  EXPECT_EQ(empty.out, "root=" + quoted(fs::canonical(scratch / "empty")) + "\n");

  struct RootCase {
    std::string source;
    int exit_code;
    std::string err;
  };
  // A relative path is refused as a wrong argument, with exit code 2 and plain text. Roots that
  // fail when they are opened give 1 and one JSON line. The byte 0xff never occurs in UTF-8, and
  // such a path is reported like a missing one.
  const RootCase cases[] = {
      {"relative/install", 2, "unsupported arguments: use inventory-vantrel --source <absolute-path>\n"},
      {(scratch / "file").string(), 1, "{\"stage\":\"inventory-vantrel\",\"error\":\"selected-root-not-directory\"}\n"},
      {(scratch / "missing").string(), 1, "{\"stage\":\"inventory-vantrel\",\"error\":\"selected-root-unreadable\"}\n"},
      {"/srv/\xff", 1, "{\"stage\":\"inventory-vantrel\",\"error\":\"selected-root-unreadable\"}\n"},
  };
  for (const auto& c : cases) {
    const auto result = run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", c.source}, scratch);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.source;
    EXPECT_EQ(result.out, "") << c.source;
    EXPECT_EQ(result.err, c.err) << c.source;
  }
}

TEST(VantrelInventory, APathThatIsNotUtf8IsListedAsItsBytes) {
  const auto scratch = fresh_scratch("vantrel-inventory-bytes");
  const auto root = fs::canonical(scratch) / "install-\xff";
  fs::create_directories(root);
  // 0x83 is no valid UTF-8 here and is printed as \x{83}, while 0x6e is the letter n and appears
  // as itself.
  write_install_file(root / "old-\x83\x6e.txt", "abc");
  const auto result = run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", root.string()}, scratch);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto lines = output_lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // Built by hand because quoted() would put in the raw byte 0xff, where the listing prints its
  // escape.
  EXPECT_EQ(lines[0], "root=\"" + fs::canonical(scratch).string() + "/install-\\x{ff}\"");
  EXPECT_EQ(lines[1].rfind("path=\"old-\\x{83}n.txt\"\ttype=Some(RegularFile)\tsize=Some(3)", 0), 0u)
      << lines[1];
}

TEST(VantrelInventory, AFolderThatCannotBeListedKeepsItsLine) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop the superuser from listing a folder";
  }
  const auto scratch = fresh_scratch("vantrel-inventory-locked");
  const auto root = fs::canonical(scratch) / "install";
  fs::create_directories(root / "locked");
  write_install_file(root / "locked" / "hidden", "x");
  ::chmod((root / "locked").c_str(), 0);
  // The run has to fall between the two chmod calls. The permissions come back before the first
  // assertion, since a failing ASSERT leaves the test at once and the folder would stay locked.
  const auto result = run_to_end(kestrum_binary(), {"inventory-vantrel", "--source", root.string()}, scratch);
  ::chmod((root / "locked").c_str(), 0700);
  ASSERT_EQ(result.exit_code, 0);
  const auto lines = output_lines(result.out);
  // The root and "locked" only: the file inside does not appear, and the command still exits with
  // 0.
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_NE(lines[1].find("path=\"locked\"\ttype=Some(Directory)"), std::string::npos);
  EXPECT_NE(lines[1].find("\tunreadable=true\t"), std::string::npos);
}

} // namespace
} // namespace kestrum::e2e
