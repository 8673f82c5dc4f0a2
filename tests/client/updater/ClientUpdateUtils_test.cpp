/*
 * Tests the update engine: reading get_file answers, turning resource descriptions into masks
 * (both the built-in description and one set through GlobalUpdaterParams->SetResData), looking up
 * a path list, and building the updater's arguments. It also tests TUpdateFromShare, which
 * compares a share folder with the client folder and applies the difference through the
 * transaction. The fixture re-initialises the updater parameters in its constructor. It holds an
 * UpdaterTestEnv that supplies the share, client and temporary folders and the boot log the engine
 * writes to. A share is accepted only when it holds the marker library that MakeShare writes.
 */
#include "client/updater/src/ClientUpdateUtils.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/NError.h"
#include "client/updater/src/ProgForm.h"
#include "client/updater/src/Updater_Params.h"
#include "platform/Names.h"
#include "platform/Process.h"
#include "tests/client/updater/UpdaterTestEnv.h"

namespace velm {
namespace {

using test::FolderContents;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Whole-second times for both access and modification. A failed ASSERT returns only from this
// helper.
void SetTime(const std::string& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Messages of an ENError raised by the call.
template <typename F>
std::string ErrorOf(F&& call) {
    // Returns the message of an ENError and checks that its code is -1. A call that returns
    // normally gives "no error", and other exception types pass through to the test.
    try {
        call();
    } catch (const ENError& e) {
        EXPECT_EQ(e.Code(), -1);
        return e.what();
    }
    return "no error";
}

std::string ErrorOfAny(const std::function<void()>& call) {
    try {
        // Catches any Exception without checking a code; it is used for errors such as the XML
        // ones.
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no error";
}

class EngineTest : public ::testing::Test {
  protected:
    // Re-initialising drops any resource description that an earlier test set.
    EngineTest() { TUpdaterParams::Init(); }
    // Writes a file with a fixed time, so that equal copies compare equal.
    std::string Put(const std::string& root, const std::string& name, const std::string& content,
                    std::int64_t time = 1600000000) {
        const std::string path = root + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        {
            // The file is written in binary mode and closed before SetTime, so that the write
            // cannot move the time afterwards.
            std::FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        SetTime(path, time);
        return path;
    }
    // The marker must have exactly this spelling, as the test of refused shares shows.
    void MakeShare() { Put(env.Share(), LibraryFileName("corvo"), "corvo"); }

    test::UpdaterTestEnv env;
};

// A get_file answer whose part the parser does not scan reads as the answer parsed whole does:
// the same bytes, flags and failures, wherever the long text lies and whatever it holds.
TEST_F(EngineTest, AFilePartReadsAsTheWholeAnswerDoes) {
    const std::string run =
        "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu";  // "Many hands make light work."
    // Wraps a part in a CLIENTUPDATE element with the given part_size, a finished flag and a fixed
    // time.
    const auto answer = [](const std::string& size, const std::string& inner) {
        return "<CLIENTUPDATE part_size=\"" + size +
               "\" finished=\"true\" time=\"2024-03-05T14:07:09.250\">" + inner + "</CLIENTUPDATE>";
    };
    const std::string answers[] = {
        answer("27", "<FILE>" + run + "</FILE>"),
        answer("26", "<FILE>TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcms=</FILE>"),
        answer("27", "<FILE>TWFueSBoYW5k\r\ncyBtYWtl IGxpZ2h0\tIHdvcmsu\n</FILE>"),
        "<TASK>" + answer("27", "<FILE>" + run + "</FILE>") + "</TASK>",
        // what the parser alone reads right: references, "=" inside, other characters
        answer("27", "<FILE>TWFu&#101;SBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu</FILE>"),
        answer("27", "<FILE>TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu&#10;</FILE>"),
        answer("3", "<FILE>TWFu=" + run + "</FILE>"),
        answer("3", "<FILE>TWFu=&lt;" + run + "</FILE>"),
        answer("3", "<FILE>TWFu=" + std::string(1, '\0') + run + "</FILE>"),
        answer("27", "<FILE>" + run + "\xd0\x90</FILE>"),
        answer("27", "<FILE>" + run + "></FILE>"),
        // the long text elsewhere than the part
        answer("2", "<FILE>QUI=</FILE><FILE>" + run + "</FILE>"),
        answer("2", "<FILE><![CDATA[QUI=]]>" + run + "</FILE>"),
        answer("0", run + "<FILE/>"),
        answer("0", "<FILE a=\">" + run + "\"/>"),
        answer("0", "<FILE/><!-- >" + run + " -->"),
        answer("27", run),
        // refused answers
        answer("27", "<FILE>" + run + "</FILE>").substr(0, 120),
        "<FILE>" + run + "</FILE><FILE/>",
        answer("28", "<FILE>" + run + "</FILE>"),
    };
    // Turns either outcome into a string, "ok:" with the data, flag and time, or "error:" with the
    // message, so that two readings compare with one EXPECT_EQ.
    const auto reading = [](const std::string& text, std::size_t runFrom) {
        try {
            const TFilePart part = ReadFilePartAnswer(text, "\\file.bin", runFrom);
            return "ok: " + part.Data + (part.Finished ? " finished " : " ") + part.Time;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    for (const std::string& text : answers) {
        // Every answer is read with a threshold of 8 and with SIZE_MAX. The two readings must
        // agree on bytes, flags and errors alike.
        EXPECT_EQ(reading(text, 8), reading(text, SIZE_MAX)) << text;
    }
    // The part_size of 27 equals the length of the decoded sentence, and the time attribute comes
    // back unchanged.
    EXPECT_EQ(reading(answers[0], 8),
              "ok: Many hands make light work. finished 2024-03-05T14:07:09.250");
}

TEST_F(EngineTest, ResourceMasksOfTheBuiltInDescription) {
    // The built-in description offers "UPDATER" and "CLIENT". Names are matched without case, and
    // the masks follow the order of the names asked for.
    TUpdateFromShare engine(env.Share(), false);
    EXPECT_THAT(engine.GetResourceNames(), ElementsAre("UPDATER", "CLIENT"));
    EXPECT_THAT(engine.GetResourceMasks({"client"}),
                ElementsAre("PAVANE", "*.OCX", "PURGEBOX.BAT", "*.BPL"));
    EXPECT_THAT(engine.GetResourceMasks({"UPDATER", "CLIENT"}),
                ElementsAre("UPDATER", "PAVANE", "*.OCX", "PURGEBOX.BAT", "*.BPL"));
}

TEST_F(EngineTest, ResourceMasksOfAServerDescription) {
    // Only resources with REQUIRED='1' are named, so "B" is left out. "B" can still be asked for
    // by name, though.
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.BPL'/>"
        "<ITEM PATH=''/><ITEM PATH='Reports\\*.fr3'/></ITEM></RESOURCE>"
        "<RESOURCE NAME='B' REQUIRED='0'><ITEM><ITEM PATH='*.bpl'/><ITEM PATH='*.x'/></ITEM>"
        "</RESOURCE><RESOURCE NAME='C' REQUIRED='1'/></RESOURCE></RESOURCELIST>");
    TUpdateFromShare engine(env.Share(), false);
    EXPECT_THAT(engine.GetResourceNames(), ElementsAre("A", "C"));
    // The empty path is dropped, and "*.bpl" of "B" is dropped as a repeat of "*.BPL" regardless
    // of case.
    EXPECT_THAT(engine.GetResourceMasks({"a", "B"}), ElementsAre("*.BPL", "Reports\\*.fr3", "*.x"));
    // "C" has no ITEM child, so asking for its masks throws an XML error.
    EXPECT_EQ(ErrorOfAny([&] { engine.GetResourceMasks({"C"}); }),
              "XML format error: child node with name \"ITEM\" not found");

    GlobalUpdaterParams->SetResData("<RESOURCELIST/>");
    TUpdateFromShare bare(env.Share(), false);
    EXPECT_TRUE(bare.GetResourceNames().empty());
    // With no resources, asking for any name throws.
    EXPECT_EQ(ErrorOfAny([&] { bare.GetResourceMasks({"A"}); }),
              "XML format error: child node with name \"RESOURCE\" not found");

    GlobalUpdaterParams->SetResData("<RESOURCELIST>");
    // An unclosed description already makes the constructor throw.
    EXPECT_THROW(TUpdateFromShare(env.Share(), false), Exception);
}

TEST_F(EngineTest, LookupPathReturnsTheFirstReachableEntryAsWritten) {
    fs::create_directories(env.Share());
    // Entries are separated by ';' or blanks, and surrounding blanks are trimmed. The first
    // reachable entry is returned as written, trailing "/" included.
    const std::string list = "//offline-server/share;  " + env.Share() + "/  ;" + env.Client();
    EXPECT_EQ(TUpdateEngine::LookupPath(list, true), env.Share() + "/");
    const std::string quoted = "\"" + env.Temp().Path() + "/with blank\"";
    fs::create_directories(env.Temp() / "with blank");
    // Quotes keep a blank inside one entry.
    EXPECT_EQ(TUpdateEngine::LookupPath("/nope " + quoted, true), env.Temp() / "with blank");

    // With false the call returns an empty string and logs the message. With true it throws an
    // ENError with the same text, which for an empty list has nothing between the words.
    EXPECT_EQ(TUpdateEngine::LookupPath("/nope;/nada", false), "");
    EXPECT_THAT(env.BootLog(), HasSubstr("Ни один путь из списка /nope;/nada не доступен. "));
    EXPECT_EQ(ErrorOf([] { TUpdateEngine::LookupPath("", true); }),
              "Ни один путь из списка  не доступен. ");
}

TEST_F(EngineTest, SplitPathListFollowsTheDelimitedTextRules) {
    // ';' and blanks both separate fields, and ";;" yields an empty field. A quoted field keeps
    // its blank, and a doubled quote inside quotes becomes one quote.
    EXPECT_THAT(SplitPathList("a;b c;;\"d e\";\"q\"\"x\""),
                ElementsAre("a", "b", "c", "", "d e", "q\"x"));
}

TEST_F(EngineTest, StartUpdaterArgumentsForACallerWithoutArguments) {
    // With no switches, only the root process and the update kind are passed.
    InitSwitches({});
    EXPECT_THAT(TUpdateEngine::UpdaterArguments(true, ""),
                ElementsAre("/ROOTPROCESS:" + std::to_string(CurrentProcessId()), "/UPDATEKIND:3"));
    // The caller's own switches come first. "/UPDATEMODE" appears when the first argument is
    // false, and the engine's parameters follow, with the share path's trailing '/' dropped.
    InitSwitches({"/PREFIX:A"});
    TUpdateFromShare engine("/srv/upd/", false);
    EXPECT_EQ(engine.GetEngineParams(), "/UPDATESHAREPATH:/srv/upd");
    EXPECT_THAT(TUpdateEngine::UpdaterArguments(false, engine.GetEngineParams()),
                ElementsAre("/PREFIX:A", "/ROOTPROCESS:" + std::to_string(CurrentProcessId()),
                            "/UPDATEMODE", "/UPDATESHAREPATH:/srv/upd", "/UPDATEKIND:3"));
}

TEST_F(EngineTest, RenameToDeletedReplacesAStaleParkedFileAndRecordsTheChange) {
    // A read-only stale parked file is replaced by the current file. A missing file is skipped and
    // records no change, so exactly one change is recorded, under the parked name.
    const std::string file = Put(env.Client(), "a.bpl", "current");
    Put(env.Client(), "a.bpl.~del", "stale");
    fs::permissions(file + ".~del", fs::perms::owner_read);
    TUpdaterTransaction::GlobalInitInstance();
    TUpdateEngine::RenameToDeleted(file);
    TUpdateEngine::RenameToDeleted(env.Client() + "/missing");
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"a.bpl.~del", "current"}}));
    ASSERT_EQ(TUpdaterTransaction::GlobalInstance().Changes().size(), 1u);
    EXPECT_EQ(TUpdaterTransaction::GlobalInstance().Changes().begin()->second.first,
              file + ".~del");
    // This fixture does not free the instance itself, so the test does it.
    TUpdaterTransaction::GlobalFreeInstance();
}

// A non-empty folder in the way of the parked name: the file cannot be moved aside.
void MakeUnmovable(const std::string& file) {
    fs::create_directories(file + ".~del/blocker");
}

// Each try meets the blocker folder, so the call gives up with an ENError that is also written to
// the boot log.
TEST_F(EngineTest, RenameToDeletedGivesUpAfterThreeTries) {
    const std::string file = Put(env.Client(), "a.bpl", "current");
    MakeUnmovable(file);
    // The text, then the cause the system gave.
    EXPECT_EQ(
        ErrorOf([&] { TUpdateEngine::RenameToDeleted(file); }),
        "Не удалось обновить файл: " + file + "\r\rSystem Error.  Code: 80.\r\nThe file exists.");
    EXPECT_THAT(env.BootLog(), HasSubstr("Не удалось обновить файл: " + file));
}

// ---- Update from share ----

TEST_F(EngineTest, ShareUpdateCopiesChangesDeletesLeftoversAndKeepsTheRest) {
    // "same.bpl" has equal size and time and is left alone. "time.bpl" has the same size but
    // another time, so it is copied. "new.ocx" exists only on the share. "PAVANE" matches the
    // local "Pavane" without case. "obsolete.BPL" matches "*.BPL" but exists only locally, so it
    // is deleted. The two ".txt"/".dat" files match no CLIENT mask.
    MakeShare();
    Put(env.Share(), "PAVANE", "new client");
    Put(env.Share(), "same.bpl", "same");
    Put(env.Share(), "time.bpl", "same size", 1600000001);
    Put(env.Share(), "new.ocx", "fresh");
    Put(env.Share(), "notes.txt", "not a resource");
    Put(env.Client(), "Pavane", "older client");
    Put(env.Client(), "same.bpl", "same");
    Put(env.Client(), "time.bpl", "SAME SIZE");
    Put(env.Client(), "obsolete.BPL", "remove me");
    Put(env.Client(), "keep.dat", "not a resource");

    TUpdateFromShare engine(env.Share(), false);
    EXPECT_TRUE(engine.IsUpdateNeeded());
    std::vector<std::pair<std::string, TActionUpdate>> changes;
    engine.ProcessChanges(
        engine.GetResourceMasks({"CLIENT"}),
        [&](const std::string& key, TActionUpdate action) { changes.emplace_back(key, action); });
    // Copies come before deletions, and copies follow the keys without case: n, P, t.
    EXPECT_THAT(changes, ElementsAre(std::make_pair(std::string("new.ocx"), actCopy),
                                     std::make_pair(std::string("PAVANE"), actCopy),
                                     std::make_pair(std::string("time.bpl"), actCopy),
                                     std::make_pair(std::string("obsolete.BPL"), actDelete)));

    // The update is applied through the transaction. Afterwards the folders compare equal and no
    // update is needed.
    engine.UpdateResources({"CLIENT"});
    // The share's "PAVANE" replaced the local "Pavane" instead of adding a second file.
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"Pavane", "new client"},
                                                   {"keep.dat", "not a resource"},
                                                   {"new.ocx", "fresh"},
                                                   {"same.bpl", "same"},
                                                   {"time.bpl", "same size"}}));
    EXPECT_FALSE(engine.IsUpdateNeeded());
    EXPECT_THAT(env.BootLog(), HasSubstr("Копируется файл: PAVANE"));
    EXPECT_THAT(env.BootLog(), HasSubstr("Удаляется файл: obsolete.BPL"));
}

TEST_F(EngineTest, IdenticalFoldersNeedNoUpdateAndAreNotTouched) {
    MakeShare();
    Put(env.Share(), "PAVANE", "client");
    Put(env.Client(), "PAVANE", "client");
    TUpdateFromShare engine(env.Share(), false);
    EXPECT_FALSE(engine.IsUpdateNeeded());
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"PAVANE", "client"}}));
}

TEST_F(EngineTest, EmptyShareFolderDoesNothing) {
    Put(env.Client(), "PAVANE", "client");
    // An empty share path means there is nothing to compare, and no error is raised.
    TUpdateFromShare engine("", false);
    EXPECT_FALSE(engine.IsUpdateNeeded());
    engine.UpdateResources({"CLIENT"});
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"PAVANE", "client"}}));
}

TEST_F(EngineTest, ShareWithoutMarkerOrMatchesOrNotThereIsRefused) {
    Put(env.Client(), "PAVANE", "client");
    // A share folder that does not exist gives an error naming the path.
    TUpdateFromShare missing(env.Temp() / "nowhere", false);
    EXPECT_EQ(ErrorOf([&] { missing.UpdateResources({"CLIENT"}); }),
              "Указанный путь: " + env.Temp() / "nowhere" + " не доступен. ");

    Put(env.Share(), "PAVANE", "client");
    TUpdateFromShare noMarker(env.Share(), false);
    const std::string text = "Папка: " + env.Share() + " не содержит необходимых файлов.";
    EXPECT_EQ(ErrorOf([&] { noMarker.UpdateResources({"CLIENT"}); }), text);

    fs::remove(env.Share() + "/PAVANE");
    // The marker in another case does not count. The refusal is logged and the client folder is
    // left untouched.
    Put(env.Share(), "CORVO.SO", "marker in other case");
    EXPECT_EQ(ErrorOf([&] { noMarker.UpdateResources({"CLIENT"}); }), text);
    EXPECT_THAT(env.BootLog(), HasSubstr(text));
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"PAVANE", "client"}}));
}

TEST_F(EngineTest, StagedCopyEqualToTheSourceIsReusedAndDuplicatesAreCopiedOnce) {
    MakeShare();
    Put(env.Share(), "a.bpl", "share content");
    // Left by an earlier failed run: same size and time as the share's file, other bytes, so
    // a fresh copy would be visible.
    Put(env.Client(), "a.bpl.~new", "STAGED-COPY-X");
    // Both "*.bpl" and "A.*" match "a.bpl", so the file appears twice in the inventory.
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.bpl'/>"
        "<ITEM PATH='A.*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    TUpdateFromShare engine(env.Share(), false);
    engine.UpdateResources({"A"});
    // The staged bytes end up in place, which proves the share's file was not copied again.
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"a.bpl", "STAGED-COPY-X"}}));
    const std::string log = env.BootLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // listed twice, staged once
}

TEST_F(EngineTest, FailedCopyRollsBackAndKeepsStagedFiles) {
    MakeShare();
    Put(env.Share(), "a.bpl", "new a");
    Put(env.Share(), "b.bpl", "new b");
    Put(env.Share(), "c.bpl", "new c");
    Put(env.Client(), "a.bpl", "old a", 1500000000);
    Put(env.Client(), "c.bpl", "old c", 1500000000);
    fs::permissions(env.Client() + "/c.bpl", fs::perms::owner_read);
    // A folder at "b.bpl.~new" makes staging "b" fail. Staging follows key order and stops there,
    // so "c" is never staged.
    fs::create_directories(env.Client() + "/b.bpl.~new/in-the-way");
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.bpl'/>"
        "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    TUpdateFromShare bpl(env.Share(), false);
    // A failed staging names only the key, unlike a failed park or commit, which name the full
    // path.
    EXPECT_THAT(
        ErrorOf([&] { bpl.UpdateResources({"A"}); }),
        ::testing::StartsWith("Не удалось обновить файл: b.bpl\r\rSystem Error.  Code: 5."));
    fs::remove_all(env.Client() + "/b.bpl.~new");
    EXPECT_EQ(FolderContents(env.Client()),
              (Files{{"a.bpl", "old a"}, {"a.bpl.~new", "new a"}, {"c.bpl", "old c"}}));
    // The failure leaves no transaction and no journal behind.
    EXPECT_FALSE(TUpdaterTransaction::HasInstance());
    EXPECT_FALSE(FileExists(env.Client() + "/" + std::string(kJournalFileName)));

    // The next attempt reuses the staged file and completes.
    bpl.UpdateResources({"A"});
    EXPECT_EQ(FolderContents(env.Client()),
              (Files{{"a.bpl", "new a"}, {"b.bpl", "new b"}, {"c.bpl", "new c"}}));
}

TEST_F(EngineTest, UnmovableLocalFileRollsBack) {
    MakeShare();
    Put(env.Share(), "a.bpl", "new a");
    Put(env.Share(), "b.bpl", "new b");
    Put(env.Client(), "a.bpl", "old a", 1500000000);
    Put(env.Client(), "b.bpl", "old b", 1500000000);
    MakeUnmovable(env.Client() + "/b.bpl");
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.bpl'/>"
        "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    TUpdateFromShare engine(env.Share(), false);
    // "b" cannot be parked, so the error names its full path, and the rollback puts "a" back.
    EXPECT_THAT(ErrorOf([&] { engine.UpdateResources({"A"}); }),
                ::testing::StartsWith("Не удалось обновить файл: " + env.Client() + "/b.bpl\r\r"));
    fs::remove_all(env.Client() + "/b.bpl.~del");
    // Both files were staged before anything was parked; both stay for the next attempt.
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"a.bpl", "old a"},
                                                   {"a.bpl.~new", "new a"},
                                                   {"b.bpl", "old b"},
                                                   {"b.bpl.~new", "new b"}}));
}

TEST_F(EngineTest, FailedCommitRollsBackToTheOldFolder) {
    MakeShare();
    Put(env.Share(), "a.bpl", "new a");
    Put(env.Share(), "b.bpl", "new b");
    Put(env.Share(), "c.bpl", "new c");
    Put(env.Client(), "a.bpl", "old a", 1500000000);
    Put(env.Client(), "c.bpl", "old c", 1500000000);
    // A folder named like a share file is not in the local inventory and not parked: the
    // staged "b.bpl" cannot take its name at commit, after "a.bpl" has taken its own.
    fs::create_directories(env.Client() + "/b.bpl");
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.bpl'/>"
        "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    TUpdateFromShare engine(env.Share(), false);
    // The commit fails at "b" after "a" has been renamed into place. The rollback then moves "a"
    // back to "a.~new" and keeps all three staged copies.
    EXPECT_EQ(ErrorOf([&] { engine.UpdateResources({"A"}); }),
              "Не удалось скопировать файл: " + env.Client() +
                  "/b.bpl\r\rSystem Error.  Code: 80.\r\nThe file exists.");
    EXPECT_EQ(FolderContents(env.Client()), (Files{{"a.bpl", "old a"},
                                                   {"a.bpl.~new", "new a"},
                                                   {"b.bpl.~new", "new b"},
                                                   {"c.bpl", "old c"},
                                                   {"c.bpl.~new", "new c"}}));
}

// Two copies and one deletion give a maximum of three.
TEST_F(EngineTest, ProgressWindowCountsEveryChange) {
    MakeShare();
    Put(env.Share(), "a.bpl", "a");
    Put(env.Share(), "b.bpl", "b");
    Put(env.Client(), "c.bpl", "c");
    GlobalUpdaterParams->SetResData(
        "<RESOURCELIST><RESOURCE><RESOURCE NAME='A' REQUIRED='1'><ITEM><ITEM PATH='*.bpl'/>"
        "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    struct Seen {
        std::string caption;
        std::vector<std::string> statuses;
        std::vector<int> positions;
        int max = -1;
    };
    auto seen = std::make_shared<Seen>();
    class RecordingForm : public THeadlessProgForm {
      public:
        explicit RecordingForm(std::shared_ptr<Seen> s) : THeadlessProgForm(-1), s_(std::move(s)) {}
        // Every status records the bar's position at the moment it is shown.
        void SetCaption(std::string_view c) override { s_->caption = c; }
        void SetStatus(std::string_view t) override {
            THeadlessProgForm::SetStatus(t);
            s_->statuses.emplace_back(t);
            s_->positions.push_back(Position());
        }
        void SetStatusLabel(std::string_view t) override {
            THeadlessProgForm::SetStatusLabel(t);
            s_->statuses.emplace_back(t);
            s_->positions.push_back(Position());
        }
        void SetMax(int m) override {
            THeadlessProgForm::SetMax(m);
            s_->max = m;
        }

      private:
        std::shared_ptr<Seen> s_;
    };
    // The maker is swapped for one that records calls, and is reset to null once the update has
    // run.
    SetProgFormMaker([seen] { return std::make_unique<RecordingForm>(seen); });
    ShowProgress = true;
    TUpdateFromShare engine(env.Share(), false);
    engine.UpdateResources({"A"});
    SetProgFormMaker(nullptr);
    EXPECT_EQ(seen->caption, "Обновление файлов программы");
    // The first status is the general one, followed by one status for each change.
    EXPECT_EQ(seen->max, 3);
    EXPECT_THAT(seen->statuses, ElementsAre("Процесс обновления..", "Копируется файл: a.bpl",
                                            "Копируется файл: b.bpl", "Удаляется файл: c.bpl"));
    // Each file is shown with its own step: the bar is full only at the last one.
    EXPECT_THAT(seen->positions, ElementsAre(0, 1, 2, 3));
    // No progress form is left behind after the update.
    EXPECT_EQ(GlobalProgForm, nullptr);
}

}  // namespace
}  // namespace velm
