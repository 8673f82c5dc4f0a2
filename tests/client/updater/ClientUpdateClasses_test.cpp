/*
 * Tests the updater's building blocks: wildcard masks and wire path normalisation, the TFilesList
 * inventory built from masks under a root folder, the per-file comparison by size, time and
 * optionally CRC, and TUpdaterTransaction, which records parked (".~del") and staged (".~new")
 * files and commits or rolls them back. The transaction tests free the process-wide instance
 * before and after each test, because the Global* calls all share it. The journal tests write or
 * edit a journal in a temporary folder by hand. They check that RecoverInterruptedUpdate undoes or
 * completes the interrupted update and touches only names confined to that folder.
 */
#include "client/updater/src/ClientUpdateClasses.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/common/Utils.h"
#include "client/serverconn/NError.h"
#include "platform/FileSystem.h"
#include "tests/client/updater/UpdaterTestEnv.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using test::FolderContents;
using test::TempDir;
namespace fs = std::filesystem;

// Both access and modification time are set to whole seconds, so that size-and-time comparisons
// give a fixed answer. A failed ASSERT returns only from this helper, and the calling test carries
// on.
void SetTime(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Copies the keys in index order, which is the order the inventory sorted them in, so that a whole
// list can be checked with one expectation.
std::vector<std::string> Keys(const TFilesList& list) {
    std::vector<std::string> keys;
    for (int i = 0; i < list.Count(); ++i) {
        keys.push_back(list[i]);
    }
    return keys;
}

TEST(MaskTest, MatchesLikeThePlatformWildcards) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    };
    // The rows cover case folding, Cyrillic included; "?" standing for exactly one character, even
    // a multi-byte one; "*.*" matching a name without a dot; sets and negated sets in brackets,
    // also without case; and an extension that must reach the end of the name ("x.ini.bak" against
    // "*.INI").
    const Case cases[] = {
        {"Pavane", "PAVANE", true},
        {"readme", "*.*", true},
        {"a.b.c", "*.*", true},
        {"x.ini", "*.INI", true},
        {"x.ini.bak", "*.INI", false},
        {"ab", "a?", true},
        {"a", "a?", false},
        {"Отчёт.fr3", "отчёт.FR3", true},
        {"Я.bpl", "?.bpl", true},
        {"b1.dat", "[a-c]1.dat", true},
        {"d1.dat", "[a-c]1.dat", false},
        {"d1.dat", "[!a-c]1.dat", true},
        {"B1.dat", "[a-c]1.dat", true},
        {"x", "[xyz]", true},
        {"abc", "*b*", true},
        {"ac", "*b*", false},
        {"file.ocx", "*.OCX", true},
        {"file.ocx", "*.OC", false},
    };
    for (const Case& c : cases) {
        // The name and the mask are streamed into the message, so that a failing row can be told
        // apart from the others.
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
    }
    // Many stars against a long name that does not match: must not take exponential time.
    EXPECT_FALSE(MatchesMask(std::string(300, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    // The same pattern still matches once the trailing "b" is present, so the previous line proves
    // that the mask is rejected quickly, not that it never matches.
    EXPECT_TRUE(MatchesMask(std::string(300, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    // The empty mask and masks holding ':', '|', '"' or '<' must all throw.
    for (const char* bad : {"", "a:b", "a|b", "a\"b", "a<b"}) {
        EXPECT_THROW(
            {
                try {
                    // The inner try checks the exact message and then rethrows, so that
                    // EXPECT_THROW still sees the Exception type.
                    MatchesMask("a", bad);
                } catch (const Exception& e) {
                    EXPECT_STREQ(e.what(), "Invalid characters in search pattern");
                    throw;
                }
            },
            Exception)
            << bad;
    }
}

TEST(MaskTest, WirePathsAreNormalised) {
    // Forward slashes become backslashes. A doubled separator inside the path collapses to one and
    // a trailing one is dropped, but a leading pair of backslashes is kept, as the third case
    // shows.
    EXPECT_EQ(NormalizeWirePath("Reports/*.fr3"), "Reports\\*.fr3");
    EXPECT_EQ(NormalizeWirePath("a\\\\b\\"), "a\\b");
    EXPECT_EQ(NormalizeWirePath("\\\\srv\\upd\\"), "\\\\srv\\upd");
}

class InventoryTest : public ::testing::Test {
  protected:
    // Each test gets a fresh folder of its own.
    TempDir dir;
};

// Both "*.INI" and "*.ini" match both ini files, so each file is listed twice, and the empty mask
// adds nothing. The keys sort without case: "A.ini", then "b.INI", then "Pavane". IndexOf also
// ignores case, returns the first of duplicate keys (0 for "a.INI") and returns -1 for a missing
// name.
TEST_F(InventoryTest, ListsMatchesSortedWithoutCaseAndKeepsDuplicates) {
    dir.Write("b.INI", "1");
    dir.Write("A.ini", "22");
    dir.Write("c.txt", "3");
    dir.Write("Pavane", "exe");
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"*.INI", "", "*.ini", "PAVANE"}, dir.Path()));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"A.ini", "A.ini", "b.INI", "b.INI", "Pavane"}));
    // Duplicate keys get entries of their own, not one shared entry.
    EXPECT_NE(list.GetData(0), list.GetData(1));
    // The size 2 is the length of the "22" written to "A.ini".
    EXPECT_EQ(list.GetData(0)->Size(), 2);
    EXPECT_EQ(list.GetData(0)->FullPath(), dir / "A.ini");
    EXPECT_EQ(list.IndexOf("PAVANE"), 4);
    EXPECT_EQ(list.IndexOf("a.INI"), 0);
    EXPECT_EQ(list.IndexOf("missing"), -1);
}

// Only files directly inside a folder whose name matches "Reports" without case are listed, and
// their keys use backslashes. "deep/c.fr3" lies a level too low. "Reports2" and "Other" do not
// match. "Top/Reports" lies one level below the root level at which the mask starts.
TEST_F(InventoryTest, FolderPartsMatchFoldersAndFilesOfTheirLevel) {
    dir.Write("Reports/a.fr3", "a");
    dir.Write("reports/B.FR3", "b");
    dir.Write("Reports/deep/c.fr3", "c");
    dir.Write("Other/d.fr3", "d");
    dir.Write("x.fr3", "x");
    dir.Write("Reports2", "not a folder");
    fs::create_directories(dir / "Top");
    dir.Write("Top/Reports", "a file named like the folder part");
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"Reports\\*.fr3"}, dir.Path()));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"Reports\\a.fr3", "reports\\B.FR3"}));
}

TEST_F(InventoryTest, AFileNamedLikeTheFolderPartIsListedToo) {
    dir.Write("Reports", "file");
    dir.Write("Sub/Reports/a.fr3", "a");
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"Reports/*.fr3"}, dir.Path()));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"Reports"}));
    ASSERT_TRUE(list.BuildFileList({"*\\Reports\\*.fr3"}, dir.Path()));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"Reports", "Sub\\Reports\\a.fr3"}));
}

TEST_F(InventoryTest, EmptyResultsAndErrors) {
    TFilesList list;
    // A missing root, masks that are all empty, and masks that match nothing all make
    // BuildFileList return false rather than throw.
    EXPECT_FALSE(list.BuildFileList({"*.*"}, dir / "missing"));
    EXPECT_FALSE(list.BuildFileList({"", ""}, dir.Path()));
    EXPECT_FALSE(list.BuildFileList({"*.none"}, dir.Path()));
    std::unique_ptr<TFilesList> built = std::make_unique<TFilesList>();
    // When nothing matches, the static overload resets the pointer it is given to null, even
    // though it held an object. When something matches, it fills the pointer with a new list.
    EXPECT_FALSE(TFilesList::BuildFileList({"*.none"}, dir.Path(), built));
    EXPECT_EQ(built, nullptr);
    dir.Write("a.txt", "a");
    EXPECT_TRUE(TFilesList::BuildFileList({"*.txt"}, dir.Path(), built));
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->Count(), 1);
    // A mask with invalid characters, or one that starts with a separator, throws instead of
    // returning false.
    EXPECT_THROW(list.BuildFileList({"a|b"}, dir.Path()), Exception);
    EXPECT_THROW(list.BuildFileList({"\\abs"}, dir.Path()), Exception);
}

// Even "*.*" leaves out the journal and names ending in ".~new" or ".~del", so leftovers of an
// update are never taken for content.
TEST_F(InventoryTest, TransactionFilesAreNeverListed) {
    dir.Write(std::string(kJournalFileName), "x");
    dir.Write("b.txt.~new", "staged");
    dir.Write("c.txt.~del", "parked");
    dir.Write("a.txt", "a");
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"*.*"}, dir.Path()));
    EXPECT_EQ(Keys(list), (std::vector<std::string>{"a.txt"}));
}

TEST_F(InventoryTest, CrcIsReadOnDemandAndEqualsComparesSizeAndTime) {
    // Both files hold five bytes and get the same time, but their bytes differ: only a CRC
    // comparison can tell them apart.
    const std::string a = dir.Write("a", "hello");
    const std::string b = dir.Write("b", "HELLO");
    SetTime(a, 1000000000);
    SetTime(b, 1000000000);
    TFilesList list;
    ASSERT_TRUE(list.BuildFileList({"*"}, dir.Path()));
    const TFileInfo* fa = list.GetData(0);
    const TFileInfo* fb = list.GetData(1);
    // UseCRC is process-wide. With it off, Equals compares size and time only.
    UseCRC = false;
    EXPECT_TRUE(fa->Equals(fb));
    // The CRC is read from the file when asked for. It must agree with FileCRC32 on the same path,
    // and the literal pins the value for these bytes.
    EXPECT_EQ(fa->CRC32(), FileCRC32(a));
    EXPECT_EQ(fa->CRC32(), 0x3610a686u);

    // The third argument asks for a CRC comparison, so the differing bytes now make the files
    // unequal.
    EXPECT_TRUE(TFileInfo::CompareFilesEquals(a, b, false));
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, b, true));
    // The switch stays on for every later comparison in the process.
    EXPECT_TRUE(UseCRC);
    // Entries built before the switch was turned on also compare CRCs from now on.
    EXPECT_FALSE(fa->Equals(fb));
    // Turned off again so that the checks below compare by size and time only.
    UseCRC = false;

    SetTime(b, 1000000001);
    // A time one second later is enough to make the files differ.
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, b, false));
    // A missing file and an empty path compare unequal rather than throwing.
    EXPECT_FALSE(TFileInfo::CompareFilesEquals(a, dir / "missing", false));
    EXPECT_FALSE(TFileInfo::CompareFilesEquals("", b, false));

    // Zero-length files leave their descriptions empty, so they compare equal whatever their
    // times.
    const std::string e1 = dir.Write("e1", "");
    const std::string e2 = dir.Write("e2", "");
    SetTime(e1, 1);
    SetTime(e2, 2000000000);
    EXPECT_TRUE(TFileInfo::CompareFilesEquals(e1, e2, false));
    const TFileInfo empty(e1);
    // The name stays empty as well, not only the time.
    EXPECT_EQ(empty.FileName(), "");
    EXPECT_EQ(empty.FileTime(), 0);
}

// ---- Transaction ----

class TransactionTest : public ::testing::Test {
  protected:
    // Freeing the instance on both sides keeps changes recorded by one test out of the next, even
    // when a test stops half-way.
    void SetUp() override { TUpdaterTransaction::GlobalFreeInstance(); }
    void TearDown() override { TUpdaterTransaction::GlobalFreeInstance(); }

    // Parks the target and stages new content, as a strategy does.
    void Replace(const std::string& name, const std::string& content) {
        const std::string target = dir / name;
        // Only an existing target is parked. A new file, such as "c" below, gets just a staged
        // copy.
        if (FileExists(target)) {
            // A failed ASSERT returns only from Replace, not from the test.
            ASSERT_TRUE(RenameFile(target, target + ".~del"));
            TUpdaterTransaction::GlobalAddChange(target + ".~del", actDelete);
        }
        dir.Write(name + ".~new", content);
        TUpdaterTransaction::GlobalAddChange(target + ".~new", actCopy);
    }

    TempDir dir;
    test::UpdaterTestEnv env;
};

TEST_F(TransactionTest, CommitPutsNewContentsInPlaceAndDeletesParkedFiles) {
    dir.Write("a", "old a");
    dir.Write("b", "old b");
    dir.Write("gone", "old gone");
    // A read-only "b" must still be replaced, because renaming over a file depends on the folder's
    // permissions rather than the file's.
    fs::permissions(dir / "b", fs::perms::owner_read);
    TUpdaterTransaction::GlobalInitInstance();
    Replace("a", "new a");
    Replace("b", "new b");
    Replace("c", "new c");
    // "gone" is parked without a staged copy, so the commit only deletes it.
    ASSERT_TRUE(RenameFile(dir / "gone", dir / "gone.~del"));
    TUpdaterTransaction::GlobalAddChange(dir / "gone.~del", actDelete);
    TUpdaterTransaction::GlobalCommitChanges();
    // No ".~new" or ".~del" name is left after the commit.
    EXPECT_EQ(FolderContents(dir.Path()),
              (std::map<std::string, std::string>{{"a", "new a"}, {"b", "new b"}, {"c", "new c"}}));
}

// Changes are keyed by a case-folded name. "b.~NEW" folds to the key of "B.~new", so it is
// dropped, and the first action and spelling stay. Iteration follows the folded keys, which gives
// the order a, B, C.
TEST_F(TransactionTest, SameNameTwiceKeepsTheFirstActionAndOrderIgnoresCase) {
    TUpdaterTransaction t;
    t.AddChange("/x/B.~new", actCopy);
    t.AddChange("/x/a.~new", actCopy);
    t.AddChange("/x/b.~NEW", actDelete);
    t.AddChange("/x/C.~del", actDelete);
    std::vector<std::pair<std::string, TActionUpdate>> seen;
    for (const auto& [folded, change] : t.Changes()) {
        seen.push_back(change);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, TActionUpdate>>{
                        {"/x/a.~new", actCopy}, {"/x/B.~new", actCopy}, {"/x/C.~del", actDelete}}));
}

TEST_F(TransactionTest, FailedCommitRollsBackToTheOldContents) {
    dir.Write("a", "old a");
    dir.Write("c", "old c");
    TUpdaterTransaction::GlobalInitInstance();
    Replace("a", "new a");
    Replace("b", "new b");
    Replace("c", "new c");
    // Something takes the name "b" between staging and commit: its rename must fail.
    fs::create_directories(dir / "b");
    try {
        TUpdaterTransaction::GlobalCommitChanges();
        FAIL() << "commit succeeded";
    } catch (const ENError& e) {
        // The message is the context text followed by the cause the system gave.
        EXPECT_STREQ(e.what(), ("Не удалось скопировать файл: " + (dir / "b") +
                                "\r\rSystem Error.  Code: 80.\r\nThe file exists.")
                                   .c_str());
        EXPECT_EQ(e.Code(), -1);
    }
    EXPECT_THAT(env.BootLog(), ::testing::HasSubstr("ENError: Не удалось скопировать файл: "));
    // The rollback restores the parked files and moves the already renamed new "a" back to
    // "a.~new", so that every staged copy remains for the next attempt.
    TUpdaterTransaction::GlobalRollbackChanges();
    // Old files are back; staged files stay for the next attempt.
    EXPECT_EQ(FolderContents(dir.Path()),
              (std::map<std::string, std::string>{{"a", "old a"},
                                                  {"a.~new", "new a"},
                                                  {"b.~new", "new b"},
                                                  {"c", "old c"},
                                                  {"c.~new", "new c"}}));
}

TEST_F(TransactionTest, RollbackWithoutChangesAndAddWithoutTransactionDoNothing) {
    // Without GlobalInitInstance nothing is recorded, and rollback and commit have nothing to act
    // on.
    TUpdaterTransaction::GlobalAddChange(dir / "x.~new", actCopy);
    EXPECT_FALSE(TUpdaterTransaction::HasInstance());
    TUpdaterTransaction::GlobalRollbackChanges();
    TUpdaterTransaction::GlobalCommitChanges();
    EXPECT_TRUE(TUpdaterTransaction::GlobalInstance().Changes().empty());
}

// A parked name that no longer exists at commit is skipped, and the rest of the commit still takes
// effect.
TEST_F(TransactionTest, ParkedFileThatVanishedDoesNotUndoACompletedCommit) {
    dir.Write("a", "old a");
    TUpdaterTransaction::GlobalInitInstance();
    Replace("a", "new a");
    TUpdaterTransaction::GlobalAddChange(dir / "vanished.~del", actDelete);
    TUpdaterTransaction::GlobalCommitChanges();
    EXPECT_EQ(FolderContents(dir.Path()), (std::map<std::string, std::string>{{"a", "new a"}}));
}

TEST_F(TransactionTest, JournalOfAnInterruptedRunIsRolledBack) {
    dir.Write("a", "old a");
    dir.Write("b", "old b");
    {
        // A transaction given a folder keeps a journal there. Each change is announced with
        // IntendChange before its rename and recorded with AddChange after it.
        TUpdaterTransaction t(dir.Path());
        for (const char* name : {"a", "b"}) {
            const std::string target = dir / name;
            t.IntendChange(target + ".~del", actDelete);
            ASSERT_TRUE(RenameFile(target, target + ".~del"));
            t.AddChange(target + ".~del", actDelete);
            dir.Write(std::string(name) + ".~new", std::string("new ") + name);
            t.AddChange(target + ".~new", actCopy);
        }
        dir.Write("c.~new", "new c");
        t.AddChange(dir / "c.~new", actCopy);
        // The run dies here, half-way through its changes: the journal stays.
    }
    // Leaving the block without a commit or rollback leaves the journal on disk.
    ASSERT_TRUE(FileExists(dir / std::string(kJournalFileName)));
    // Half of a commit: "a" is in place, "b" was announced but never renamed.
    ASSERT_TRUE(RenameFile(dir / "a.~new", dir / "a"));
    std::string journal = ReadFileToString(dir / std::string(kJournalFileName));
    // "C" records announce renames of the commit. Only "a" was actually renamed, so recovery must
    // undo a commit that is half done.
    journal += "C a\nC b\n";
    WriteFileAtomic(dir / std::string(kJournalFileName), journal);

    // Recovery returns true when it found a journal. It puts the old "a" and "b" back and returns
    // the new "a" to "a.~new". The second call returns false because the journal is gone.
    EXPECT_TRUE(RecoverInterruptedUpdate(dir.Path()));
    EXPECT_EQ(FolderContents(dir.Path()),
              (std::map<std::string, std::string>{{"a", "old a"},
                                                  {"a.~new", "new a"},
                                                  {"b", "old b"},
                                                  {"b.~new", "new b"},
                                                  {"c.~new", "new c"}}));
    EXPECT_FALSE(RecoverInterruptedUpdate(dir.Path()));
}

TEST_F(TransactionTest, JournalPastTheCommitPointIsCompleted) {
    dir.Write("a.~del", "old a");
    dir.Write("a", "new a");
    WriteFileAtomic(dir / std::string(kJournalFileName),
                    "VELM UPDATE JOURNAL 1\nD a.~del\nN a.~new\nC a\nP\n");
    EXPECT_TRUE(RecoverInterruptedUpdate(dir.Path()));
    EXPECT_EQ(FolderContents(dir.Path()), (std::map<std::string, std::string>{{"a", "new a"}}));
}

// The temporary file of a journal's first record, left by a run killed before its rename, is
// removed by the recovery; names of other forms, folders and links stay.
TEST_F(TransactionTest, JournalTemporariesAreRemovedAndNothingElse) {
    const std::string journal(kJournalFileName);
    // Two names with six letters or digits after the journal name are removed whatever they hold.
    for (const char* random : {".Ab12Cd", ".000000"}) {
        dir.Write(journal + random, "VELM UPDATE JOURNAL 1\nW a.~new\n");
    }
    // Kept: a suffix of five or seven characters, one with a dash, other base names, and a folder
    // of that form together with the file inside it.
    const std::map<std::string, std::string> kept = {
        {journal + ".Ab12C", "short"},   {journal + ".Ab12Cd7", "long"},
        {journal + ".Ab-2Cd", "dash"},   {"VelmUpdate.~jnx.Ab12Cd", "other name"},
        {"Velm2Clnt.ini.Ab12Cd", "ini"}, {journal + ".Dir123/x", "in a folder"},
    };
    for (const auto& [name, content] : kept) {
        dir.Write(name, content);
    }
    TempDir outside;
    outside.Write("target", "outside");
    // A link of the temporary form must itself be left alone, and its target outside the folder
    // must stay untouched.
    fs::create_symlink(outside / "target", dir / (journal + ".Lnk123"));

    // No journal exists, so the call reports false even though it removed the temporaries.
    EXPECT_FALSE(RecoverInterruptedUpdate(dir.Path()));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir / (journal + ".Lnk123"))));
    fs::remove(dir / (journal + ".Lnk123"));
    EXPECT_EQ(FolderContents(dir.Path()), kept);
    EXPECT_EQ(ReadFileToString(outside / "target"), "outside");
}

TEST(JournalTest, ReaderKeepsWholeConfinedRecordsOnly) {
    // "X b" has an unknown record letter. "%25" decodes to "%". The record with "%0A" is dropped.
    // "../up" and "/abs" leave the folder. "P" marks the journal committed. "C cut" has no closing
    // line break, so it is an incomplete record.
    const TJournalContents journal = ParseUpdateJournal(
        "VELM UPDATE JOURNAL 1\nD a.~del\nX b\nN sub/%25x.~new\nN bad%0A.~new\nC ../up\nC "
        "/abs\nP\nC cut");
    EXPECT_TRUE(journal.valid);
    EXPECT_TRUE(journal.committed);
    EXPECT_EQ(journal.records,
              (std::vector<std::pair<char, std::string>>{{'D', "a.~del"}, {'N', "sub/%x.~new"}}));
    // A first line other than the header, or empty text, makes the whole journal invalid.
    EXPECT_FALSE(ParseUpdateJournal("something else\nD a.~del\n").valid);
    EXPECT_FALSE(ParseUpdateJournal("").valid);
}

TEST_F(TransactionTest, JournalNamesOutsideTheFolderAreIgnored) {
    TempDir other;
    other.Write("victim.~del", "keep");
    // The path climbs out of the folder into a sibling temporary folder, so undoing the parked
    // name there would rename a file outside the folder.
    const std::string escape = "../" + fs::path(other.Path()).filename().string() + "/victim.~del";
    WriteFileAtomic(dir / std::string(kJournalFileName),
                    "VELM UPDATE JOURNAL 1\nD " + escape + "\nD /etc/passwd.~del\n");
    // A journal was found, so the call returns true, while both escaping records, the relative and
    // the absolute one, are ignored.
    EXPECT_TRUE(RecoverInterruptedUpdate(dir.Path()));
    EXPECT_TRUE(FileExists(other / "victim.~del"));
    EXPECT_FALSE(FileExists(other / "victim"));
}

TEST_F(TransactionTest, CommitAndRollbackRemoveTheJournal) {
    dir.Write("a", "old a");
    // Given a folder, the global instance journals there. The journal appears once a change is
    // announced and is removed by the rollback, which also restores the parked file.
    TUpdaterTransaction::GlobalInitInstance(dir.Path());
    const std::string target = dir / "a";
    TUpdaterTransaction::GlobalIntendChange(target + ".~del", actDelete);
    ASSERT_TRUE(RenameFile(target, target + ".~del"));
    TUpdaterTransaction::GlobalAddChange(target + ".~del", actDelete);
    EXPECT_TRUE(FileExists(dir / std::string(kJournalFileName)));
    TUpdaterTransaction::GlobalRollbackChanges();
    EXPECT_FALSE(FileExists(dir / std::string(kJournalFileName)));
    EXPECT_EQ(FolderContents(dir.Path()), (std::map<std::string, std::string>{{"a", "old a"}}));
}

}  // namespace
}  // namespace velm
