/*
 * Checks how a data root is opened, locked and cleaned of old manifests, and how failures are
 * turned into text. The fixture gives each test a scratch directory and a root path inside it that
 * does not exist yet, so a test builds exactly the state it needs before opening. An opened handle
 * holds the lock on its root until it is destroyed, which is why several tests drop or move
 * handles on purpose. Failures are compared as whole DataRootError values, so stage, path,
 * recovery and source text all have to agree. The last tests need no root: they cover the JSON
 * line, the lock error texts and the choice of a status line.
 */
#include "persistence/data_root/data_root.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persistence/data_root/data_root_lock.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Recovery texts that several cases share. They are compared word for word, so a change of wording
// in the data root code has to be made here as well.
constexpr std::string_view kGeneric = "correct the path or permissions and retry";
constexpr std::string_view kRuntimeFile = "replace the entry with the Kestrum-owned regular file";

// The stream closes the file when it goes out of scope, so the bytes are there for the code under
// test. Empty content still creates the file, which is all that many cases need.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Permission bits alone; the mask drops the file type. stat follows links, so for a link this
// would be the mode of its target.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class DataRootTest : public ::testing::Test {
protected:
  // Must stay above root: members are initialised in the order they are declared, and root is
  // computed from this directory.
  testing::ScratchDir scratch;
  // Canonical because an opened handle reports a canonical path. If the temporary directory were
  // reached through a link, a plain path would differ from it. "root" is added afterwards, since
  // canonical fails on a path that does not exist.
  fs::path root = fs::canonical(scratch.path()) / "root";
};

TEST_F(DataRootTest, OpensANewRootWithItsLayout) {
  auto opened = open_data_root_for_serve(root);
  ASSERT_TRUE(opened) << error_debug(opened.error());
  EXPECT_EQ(opened->path(), root);
  // The empty entry stands for the root itself, so its mode is checked along with those of its
  // subdirectories.
  for (const char* entry : {"", "backups", "logs", "state"}) {
    EXPECT_TRUE(fs::is_directory(root / entry)) << entry;
    EXPECT_EQ(mode_of(root / entry), 0700u) << entry;
  }
  EXPECT_TRUE(fs::is_regular_file(root / ".kestrum.lock"));
  EXPECT_FALSE(fs::exists(root / "main.sqlite")); // the database is the caller's
}

TEST_F(DataRootTest, HandleIsCanonicalAndHoldsTheLock) {
  fs::create_directory(root);
  // "sub" has to exist for "sub/.." to be resolved; the handle must then report the root without
  // the detour.
  fs::create_directory(root / "sub");
  auto opened = open_data_root_for_serve(root / "sub" / "..");
  ASSERT_TRUE(opened) << error_debug(opened.error());
  EXPECT_EQ(opened->path(), root);

  // Opening an existing root without a database fails at another stage, so the file is needed to
  // get a failure that comes from the lock.
  write_file(root / "main.sqlite", "");
  auto second = open_existing_data_root(root);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (DataRootError{"acquire-data-root-lock", root,
                                           "stop the Kestrum server that uses this data root first",
                                           "data root is already locked: " + root.string()}));

  opened = std::unexpected(DataRootError{}); // drops the handle and its lock
  // The lock is free again, so this opens; the temporary result gives it back at the end of the
  // statement.
  EXPECT_TRUE(open_existing_data_root(root));
}

// Each case builds a broken root and names the complete error expected. Serve may create the root
// and does without a database, whereas Existing demands one.
TEST_F(DataRootTest, OpeningFailures) {
  enum class Opener { Serve, Existing };
  struct Case {
    std::string name;
    Opener opener;
    // Receives the path that will be opened. Nothing exists there yet, so a case that needs the
    // root has to create it itself.
    std::function<void(const fs::path&)> prepare;
    std::string stage;
    std::string entry; // below the root; empty: the root itself
    std::string_view recovery;
    std::string source;
  };
  const std::string absolute_recovery =
      "provide an absolute data root path (--data-root for serve and reset-admin-password, "
      "--data-dir for init)";
  auto mkroot = [](const fs::path& r) { fs::create_directory(r); };
  auto with_main = [](const fs::path& r) {
    fs::create_directory(r);
    write_file(r / "main.sqlite", "");
  };
  // The database and its side files must be regular files with a single name. A link is refused
  // even when its target is a regular file, and a hard link because the same file can be reached
  // under a second name. A FIFO is no regular file either. Side files beside a database get the
  // same checks, but one without a database is reported earlier, as a leftover. For the layout
  // directories a file in the way surfaces as the system's own "File exists".
  const Case cases[] = {
      {"side file without main", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         write_file(r / "main.sqlite-shm", "");
       },
       "validate-main-database", "main.sqlite-shm",
       "move the leftover file aside; its main.sqlite is not in this data root",
       "main.sqlite sidecar exists without main.sqlite"},
      {"main is a directory", Opener::Serve,
       [](const fs::path& r) { fs::create_directories(r / "main.sqlite"); },
       "validate-runtime-file", "main.sqlite", kRuntimeFile,
       "runtime-owned entry must be a regular non-link file"},
      {"main is a link to a file", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         write_file(r / "elsewhere.sqlite", "");
         fs::create_symlink(r / "elsewhere.sqlite", r / "main.sqlite");
       },
       "validate-runtime-file", "main.sqlite", kRuntimeFile,
       "runtime-owned entry must be a regular non-link file"},
      {"main is hard-linked", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         write_file(r / "main.sqlite", "");
         fs::create_hard_link(r / "main.sqlite", r / "backup.sqlite");
       },
       "validate-runtime-file", "main.sqlite", kRuntimeFile,
       "runtime-owned entry must have one regular non-reparse identity"},
      {"main is a FIFO", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         // ASSERT_EQ returns from the enclosing function, which must be void; here it leaves the
         // lambda, and the case then goes on with an incomplete root.
         ASSERT_EQ(::mkfifo((r / "main.sqlite").c_str(), 0600), 0);
       },
       "validate-runtime-file", "main.sqlite", kRuntimeFile,
       "runtime-owned entry must be a regular non-link file"},
      {"side file is a directory", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         // With the database present the "sidecar without main" check passes, so the failure is
         // about the side file's own type.
         write_file(r / "main.sqlite", "");
         fs::create_directory(r / "main.sqlite-wal");
       },
       "validate-runtime-file", "main.sqlite-wal", kRuntimeFile,
       "runtime-owned entry must be a regular non-link file"},
      {"side file is hard-linked", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         write_file(r / "main.sqlite", "");
         write_file(r / "main.sqlite-journal", "");
         fs::create_hard_link(r / "main.sqlite-journal", r / "journal.copy");
       },
       "validate-runtime-file", "main.sqlite-journal", kRuntimeFile,
       "runtime-owned entry must have one regular non-reparse identity"},
      {"a file named logs", Opener::Serve,
       [](const fs::path& r) {
         fs::create_directory(r);
         write_file(r / "logs", "");
       },
       "create-layout-directory", "logs", kGeneric, "File exists"},
      {"the root is a file", Opener::Serve, [](const fs::path& r) { write_file(r, ""); },
       "create-data-root", "", kGeneric, "File exists"},
      {"the parent is missing", Opener::Serve, [](const fs::path&) {}, "create-data-root", "",
       kGeneric, "No such file or directory"},
      {"existing root without main", Opener::Existing, mkroot, "validate-data-root", "",
       "specify a data root that contains main.sqlite (created by init or serve)",
       "data root is not initialized"},
      {"existing root whose main is a dangling link", Opener::Existing,
       [](const fs::path& r) {
         fs::create_directory(r);
         // The target is missing, so the root counts as having no database, with the same error as
         // an empty root.
         fs::create_symlink(r / "gone.sqlite", r / "main.sqlite");
       },
       "validate-data-root", "",
       "specify a data root that contains main.sqlite (created by init or serve)",
       "data root is not initialized"},
      {"existing root with a file named state", Opener::Existing,
       [&](const fs::path& r) {
         with_main(r);
         write_file(r / "state", "");
       },
       "create-layout-directory", "state", kGeneric, "File exists"},
  };
  for (const auto& c : cases) {
    // For this case the directory above the root is missing as well. The opener creates the root
    // itself but not its parents, so the system answers "No such file or directory". The other
    // cases sit directly in the directory made just below.
    const fs::path case_root =
        c.name == "the parent is missing" ? root / "missing" / "root" : root / "case";
    // Cases share one directory, so what the previous one left must go first.
    fs::remove_all(root);
    fs::create_directory(root);
    c.prepare(case_root);
    auto opened = c.opener == Opener::Serve ? open_data_root_for_serve(case_root)
                                            : open_existing_data_root(case_root);
    ASSERT_FALSE(opened) << c.name;
    // Joining an empty entry would leave a trailing slash, and such a path does not compare equal
    // to the plain root.
    const fs::path expected_path = c.entry.empty() ? case_root : case_root / c.entry;
    EXPECT_EQ(opened.error(),
              (DataRootError{c.stage, expected_path, std::string(c.recovery), c.source}))
        << c.name << ": " << error_debug(opened.error());
  }
  // A relative path is refused by both openers before anything is created, and the error repeats
  // it as given, not resolved.
  for (const Opener opener : {Opener::Serve, Opener::Existing}) {
    auto opened = opener == Opener::Serve ? open_data_root_for_serve("relative/root")
                                          : open_existing_data_root("relative/root");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), (DataRootError{"validate-data-root", "relative/root",
                                             absolute_recovery, "data root must be absolute"}));
  }
}

TEST_F(DataRootTest, ExistingRootWithItsDatabaseAndSideFilesOpens) {
  fs::create_directory(root);
  for (const char* file : {"main.sqlite", "main.sqlite-wal", "main.sqlite-shm"}) {
    write_file(root / file, "");
  }
  // The layout directories are less strict than the database file, for which a link is refused.
  fs::create_directory_symlink(scratch.path(), root / "logs"); // a link to a directory will do
  auto opened = open_existing_data_root(root);
  ASSERT_TRUE(opened) << error_debug(opened.error());
  // Layout directories that are missing are also created when an existing root is opened.
  EXPECT_TRUE(fs::is_directory(root / "backups"));
}

TEST_F(DataRootTest, LegacyManifests) {
  const std::string manifest =
      R"({"schema_version":3,"layout_version":1,"initialization_token":"t"})";
  struct Case {
    std::string name;
    std::string content;
    bool removed;
  };
  // A file goes when both its name and its content fit. The name is layout.json, or .layout. and
  // .tmp with something between them, in this exact case. The content is an object with just the
  // three members, the two versions being unsigned 32-bit numbers, or an array of the three
  // values. An empty .layout.x.tmp goes too, as a copy that holds nothing. The empty .layout..tmp
  // stays, which shows that its name is what rules it out.
  const Case files[] = {
      {"layout.json", manifest, true},
      {".layout.1.tmp", manifest, true},
      {".layout.x.tmp", "", true},                 // an empty temporary copy
      {".layout.ab.tmp", "[4,2,\"token\"]", true}, // the array form
      {".layout.bad.tmp", "{not json", false},
      {".layout.e.tmp", "{}", false}, // members missing
      {".layout.u.tmp",
       R"({"schema_version":3,"layout_version":1,"initialization_token":"t","x":1})",
       false}, // unknown member
      {".layout.n.tmp", R"({"schema_version":-1,"layout_version":1,"initialization_token":"t"})",
       false},                     // not a u32
      {".layout..tmp", "", false}, // prefix and suffix only: not a candidate
      {"layout.json.bak", manifest, false},
      {"Layout.json", manifest, false},
  };
  for (const auto& c : files) {
    fs::remove_all(root);
    fs::create_directory(root);
    write_file(root / c.name, c.content);
    // The check succeeds whether or not the file is removed: one it does not recognise is left in
    // place and is no error.
    ASSERT_TRUE(check_data_root_layout(root)) << c.name;
    EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name << " " << c.content;
  }

  // An empty layout.json is parsed (and refused), never removed unread.
  fs::remove_all(root);
  fs::create_directory(root);
  write_file(root / "layout.json", "");
  ASSERT_TRUE(check_data_root_layout(root));
  EXPECT_TRUE(fs::exists(root / "layout.json"));

  // Directories and links are skipped, and a link's target is left alone.
  fs::remove_all(root);
  fs::create_directory(root);
  fs::create_directory(root / "layout.json");
  // The target holds a valid manifest and the link has a fitting name, so being a link is the one
  // thing that keeps it from removal.
  write_file(scratch.path() / "target.json", manifest);
  fs::create_symlink(scratch.path() / "target.json", root / ".layout.l.tmp");
  ASSERT_TRUE(check_data_root_layout(root));
  EXPECT_TRUE(fs::is_directory(root / "layout.json"));
  EXPECT_TRUE(fs::is_symlink(root / ".layout.l.tmp"));
  EXPECT_TRUE(fs::exists(scratch.path() / "target.json"));
}

TEST_F(DataRootTest, UnreadableManifestIsAReadFailure) {
  // Root can read the file in spite of its mode, so the check would succeed and the test would
  // fail for no good reason.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not stop root";
  }
  fs::create_directory(root);
  // Readable, this content would be left in place without an error, as the "{}" case above shows;
  // the failure therefore comes from the reading.
  write_file(root / "layout.json", "{}");
  fs::permissions(root / "layout.json", fs::perms::none);
  auto checked = check_data_root_layout(root);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().stage, "read-legacy-manifest");
  EXPECT_EQ(checked.error().path, root / "layout.json");
}

TEST(DataRootError, JsonLine) {
  // In these raw strings a backslash is an ordinary character, so \n in an expected line is the
  // two-character escape and not a line break.
  EXPECT_EQ(data_root_error_json({"read-data-root", "/srv/k", "fix it", "gone"}),
            R"({"stage":"read-data-root","path":"/srv/k","recovery":"fix it","source":"gone"})");
  // Every member is escaped, so no path can break the line or the object.
  EXPECT_EQ(data_root_error_json({"s", "/srv/a\"b\nc\\", "r", "x\ty"}),
            R"({"stage":"s","path":"/srv/a\"b\nc\\","recovery":"r","source":"x\ty"})");
  // JSON text has to be valid Unicode and the byte 0xFF never occurs in UTF-8. The whole object is
  // then replaced by a fixed one, so the caller still gets a single line of valid JSON, though
  // without the original stage.
  EXPECT_EQ(data_root_error_json({"s", std::string("/srv/\xff"), "r", "x"}),
            R"({"stage":"serialize-error","source":"path contains invalid UTF-8 characters"})");
}

TEST(DataRootLock, ErrorTexts) {
  using LockKind = DataRootLockError::Kind;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(error_text(DataRootLockError{LockKind::Canonicalize, "/srv/k", denied}),
            "failed to canonicalize data root /srv/k: Permission denied");
  EXPECT_EQ(error_text(DataRootLockError{LockKind::OpenLockFile, "/srv/k/.kestrum.lock", denied}),
            "failed to open lock file /srv/k/.kestrum.lock: Permission denied");
  // There is no system error behind this kind, so the code is empty and the text ends with the
  // path.
  EXPECT_EQ(error_text(DataRootLockError{LockKind::AlreadyLocked, "/srv/k", {}}),
            "data root is already locked: /srv/k");
  EXPECT_EQ(error_text(DataRootLockError{LockKind::Lock, "/srv/k/.kestrum.lock", denied}),
            "failed to lock /srv/k/.kestrum.lock: Permission denied");
  // Plain text is more lenient than the JSON line: the bad byte becomes U+FFFD, written EF BF BD,
  // and the rest of the message survives.
  EXPECT_EQ(error_text(DataRootLockError{LockKind::AlreadyLocked, std::string("/srv/\xff"), {}}),
            "data root is already locked: /srv/\xEF\xBF\xBD");
}

TEST(DataRootLock, OneHolderAtATime) {
  testing::ScratchDir scratch;
  // The path is resolved before a lock file is opened, so a missing directory is reported as
  // Canonicalize and not as OpenLockFile.
  auto missing = acquire_data_root_lock(scratch.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DataRootLockError::Kind::Canonicalize);

  auto first = acquire_data_root_lock(scratch.path());
  ASSERT_TRUE(first);
  // The lock also keeps out a second holder in the same process, which lets one test play both
  // sides.
  auto second = acquire_data_root_lock(scratch.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DataRootLockError::Kind::AlreadyLocked);
  // The error names the canonical root, not the lock file inside it.
  EXPECT_EQ(second.error().path, fs::canonical(scratch.path()));

  // Ownership passes to the new object. The old one is destroyed next, and the lock must still be
  // held after that.
  DataRootLock moved = std::move(*first);
  first = std::unexpected(DataRootLockError{}); // the moved-from lock releases nothing
  EXPECT_FALSE(acquire_data_root_lock(scratch.path()));
  {
    // Takes the lock over and releases it at the closing brace, so the waiting call below finds it
    // free.
    DataRootLock released = std::move(moved);
  }
  EXPECT_TRUE(acquire_data_root_lock_waiting(scratch.path()));
}

TEST(DataRootStatusLine, PicksTheFailureLine) {
  const std::string listening = R"({"address":"127.0.0.1:38080","state":"listening"})";
  const std::string failure =
      R"({"stage":"acquire-data-root-lock","path":"/srv/k","recovery":"r","source":"s"})";
  const std::string degraded = R"({"errorId":"recovery-listener","state":"degraded"})";
  struct Case {
    std::vector<std::string> lines;
    std::string picked;
  };
  // A JSON line with a stage, or one whose state is degraded, wins over plain text, even text that
  // comes later; among several the last one wins. Without such a line, plain text is picked, and
  // broken JSON counts as plain text. Blank lines and listening lines are passed over, a listening
  // line even when it also has a stage. If nothing is left the answer is empty.
  const Case cases[] = {
      {{failure, "KESTRUM_X later line", ""}, failure},
      {{degraded, listening}, degraded},
      {{failure, degraded}, degraded}, // the newest such line
      {{"plain failure: x", listening, "  "}, "plain failure: x"},
      {{R"({"stage":"x","state":"listening"})"}, ""}, // a listening line is never picked
      {{"{\"stage\" broken json"}, "{\"stage\" broken json"},
      {{listening, " \t"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_status_line(c.lines), c.picked);
  }
}

} // namespace
} // namespace kestrum
