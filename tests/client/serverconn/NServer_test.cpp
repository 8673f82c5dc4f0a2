// The session against the real reference server over loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/common/BootLog.h"
#include "client/common/KsComObj.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerConnHttp.h"
#include "client/serverconn/NServerJobs.h"
#include "client/serverconn/NServerMain.h"
#include "client/serverconn/NServerResult.h"
#include "client/ui/MainThread.h"
#include "tests/support/AppServerProcess.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/TempDir.h"

namespace velm {
namespace {

using test::AppServerProcess;
using test::DialogScope;
using test::ScriptedDialogs;

// Records the poll waits instead of sleeping.
class RecordingClock : public ITaskClock {
  public:
    // Records each requested wait in milliseconds and returns at once, so polling runs at full
    // speed while its schedule can still be checked. The mutex is there because polls may come
    // from a background job thread.
    void Sleep(std::chrono::milliseconds wait, TCancelToken&) override {
        std::lock_guard lock(mutex);
        waits.push_back(static_cast<int>(wait.count()));
    }
    // Returns a copy taken under the lock.
    std::vector<int> Waits() {
        std::lock_guard lock(mutex);
        return waits;
    }
    std::mutex mutex;
    std::vector<int> waits;
};

// The real HTTP connection with a gate in front of ProcessJob: it records the requests and the
// ids of CancelJob, and can hold a request back to cancel a job before the server answers it.
class GatedConnection : public INServerConnection {
  public:
    explicit GatedConnection(std::shared_ptr<INServerConnection> inner)
        : inner_(std::move(inner)) {}
    std::string GetConnectionMode() override { return inner_->GetConnectionMode(); }
    void Connect(const std::string& user, bool byCertificate) override {
        inner_->Connect(user, byCertificate);
    }
    void Disconnect() override { inner_->Disconnect(); }
    void SetSessionID(std::int64_t id) override { inner_->SetSessionID(id); }
    void BeforeLogout() override { inner_->BeforeLogout(); }
    // Records the task and wakes any waiter, then blocks while held. The wait releases the mutex,
    // so Hold(false) from the test thread can get in. The real call is made after the lock is
    // dropped, so a slow server does not hold the mutex.
    std::string ProcessJob(const std::string& task, bool compress) override {
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(task);
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
        }
        return inner_->ProcessJob(task, compress);
    }
    std::int32_t StartJob(const std::string& task) override { return inner_->StartJob(task); }
    // The id is recorded before forwarding, so it shows even when the server refuses the cancel.
    bool CancelJob(std::int32_t jobID) override {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(jobID);
        }
        return inner_->CancelJob(jobID);
    }
    TNServerVariant GetJobStatus(std::int32_t jobID) override {
        return inner_->GetJobStatus(jobID);
    }
    std::string FetchJob(std::int32_t jobID) override { return inner_->FetchJob(jobID); }
    TNServerVariant GetMetadata(const std::string& name) override {
        return inner_->GetMetadata(name);
    }

    // Setting held to false releases every request waiting in ProcessJob.
    void Hold(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    // Waits (bounded) until `count` requests have reached the gate.
    bool WaitForRequests(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Returns false if the count is not reached within 10 s, so a test fails rather than
        // hangs.
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return requests_.size() >= count; });
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::int32_t> Cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }

  private:
    std::shared_ptr<INServerConnection> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;                  // guarded by mutex_
    std::vector<std::string> requests_;  // guarded by mutex_
    std::vector<std::int32_t> cancels_;  // guarded by mutex_
};

class NServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = new test::TempDir();
        // The config gives the users and per-user options that later tests depend on. bob may not
        // replace an open session, carol has several accounts, and dave gets a login answer
        // without a session id. Every request is logged to a file in the temp folder.
        const std::string config = folder->Write("appserver.ini",
                                                 "[SERVER]\n"
                                                 "BudgetYear=2031\n"
                                                 "[USERS]\n"
                                                 "alice=secret\n"
                                                 "bob=pw\n"
                                                 "carol=pw\n"
                                                 "dave=pw\n"
                                                 "иван=пароль\n"
                                                 "[USEROPTIONS]\n"
                                                 "bob=nooverwrite\n"
                                                 "carol=multiaccount\n"
                                                 "dave=nosessionid\n");
        server = new AppServerProcess();
        server->Start({"--config", config, "--log", (*folder) / "requests.log"});
    }
    static void TearDownTestSuite() {
        delete server;
        delete folder;
    }

    // Handlers are reinstalled and the recording clock swapped in before every test; the previous
    // clock is kept so TearDown can put it back.
    void SetUp() override {
        SetMainThread();
        InstallNServerHandlersForTest();
        previousClock = SetTaskClock(clock);
    }
    void TearDown() override { SetTaskClock(previousClock); }

    static void InstallNServerHandlersForTest();

    // Extra lines go into the SERVER section, before the HTTP section.
    TIniFile Settings(const std::string& extra = {}) const {
        return TIniFile::Parse("[SERVER]\nServerMode=HTTP\n" + extra +
                               "\n[HTTP]\nURL=" + server->Url() + "\n");
    }

    std::unique_ptr<TNServer> OpenNoBody(const std::string& extra = {}) {
        auto session = std::make_unique<TNServer>();
        const TIniFile ini = Settings(extra);
        session->Init(&ini);
        session->OpenNoBody();
        return session;
    }

    // The CORBA kind through the corvo stand-in, against the same server; its tasks go out
    // compressed.
    std::unique_ptr<TNServer> OpenCorba() {
        // The comma expression registers the type library once per process: the static is set on
        // the first call, and later calls skip it.
        static const bool registered = (RegisterTypeLib(VELM_CORVO), true);
        (void)registered;
        auto session = std::make_unique<TNServer>();
        // The CORBA server address is the host and port of the same test server.
        const TIniFile ini = TIniFile::Parse(
            "[SERVER]\nServerMode=CORBA\nClientCompression=1\n[CORBA]\nServer=127.0.0.1:" +
            std::to_string(server->Port()) + "\n");
        session->Init(&ini);
        session->OpenNoBody();
        return session;
    }

    // Reads the whole boot log, so callers remember its size and search only what follows.
    static std::string ReadBootLog() {
        std::ifstream in(BootLogFileName());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string RequestLog() {
        std::ifstream in((*folder) / "requests.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Builds a provider task named test, whose root element is TEST; the action selects the
    // reference server's behaviour.
    INServerTaskPtr Test(TNServer& session, const std::string& action) {
        return GetNServerTaskIntf(&session, ProcTypeProvider, "test", action);
    }

    static test::TempDir* folder;
    static AppServerProcess* server;
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
    std::shared_ptr<ITaskClock> previousClock;
};

test::TempDir* NServerTest::folder = nullptr;
AppServerProcess* NServerTest::server = nullptr;

}  // namespace
}  // namespace velm

#include "client/serverconn/NServerHandlers.h"

namespace velm {
namespace {

// Clears first, so handlers that a test added, like the E_ABORT one in CloseWithAFailingLogout, do
// not stay beside the standard set.
void NServerTest::InstallNServerHandlersForTest() {
    TNServerErrorHandlers::Clear();
    InstallNServerHandlers();
}

// The id above 10^12 shows that 64-bit ids come through whole, and the budget year is the one from
// the server's config.
TEST_F(NServerTest, AnonymousSessionOpensAndCloses) {
    auto session = OpenNoBody();
    EXPECT_TRUE(session->Active());
    EXPECT_EQ(session->UserName(), "nobody");
    EXPECT_GT(session->SessionID(), 1000000000000LL);  // 64-bit ids survive
    EXPECT_EQ(session->BudgetYear(), 2031);
    EXPECT_EQ(session->ConnectionMode(), "HTTP");
    const auto id = session->SessionID();
    session->OpenNoBody();  // already "nobody": nothing is sent
    EXPECT_EQ(session->SessionID(), id);
    session->Close(true);
    EXPECT_FALSE(session->Active());
    session->Close(true);  // inactive: nothing
}

// The budget id and work date passed to Open are kept by the session; the Cyrillic password checks
// the Windows-1251 transform end to end.
TEST_F(NServerTest, PasswordLoginsIncludingCyrillicPassword) {
    const TIniFile ini = Settings();
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "secret"}, {"иван", "пароль"}}) {
        TNServer session;
        session.Init(&ini);
        session.Open(user, password, 77, EncodeDate(2031, 3, 4));
        EXPECT_TRUE(session.Active());
        EXPECT_EQ(session.UserName(), user);
        EXPECT_EQ(session.Budget_ID(), 77);
        EXPECT_EQ(session.WorkDate(), EncodeDate(2031, 3, 4));
        session.Close(true);
    }
}

// The server's message and code 1 come back in the ENError, and the session is left closed, so
// CheckActive still throws.
TEST_F(NServerTest, WrongPasswordFailsWithServerMessageAndRollsBack) {
    const TIniFile ini = Settings();
    TNServer session;
    session.Init(&ini);
    try {
        session.Open("alice", "wrong", 0, EncodeDate(2031, 1, 1));
        FAIL() << "login succeeded";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(), "Неверное имя пользователя или пароль");
        EXPECT_EQ(error.Code(), 1);
    }
    EXPECT_FALSE(session.Active());
    EXPECT_THROW(session.CheckActive(), Exception);
}

// bob's option turns a second login into a refusal with the server's text. For alice the user is
// asked whether to close the old session. With no scripted answer the question is declined, giving
// EAbort and no session, while mrYes lets the new login through.
TEST_F(NServerTest, SessionConflicts) {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    const TIniFile ini = Settings();
    TNServer first;
    first.Init(&ini);
    first.Open("bob", "pw", 0, EncodeDate(2031, 1, 1));
    TNServer second;
    second.Init(&ini);
    try {
        second.Open("bob", "pw", 0, EncodeDate(2031, 1, 1));
        FAIL() << "login succeeded";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(),
                  "Для пользователя с логином 'bob' уже существует открытая сессия. Вход в "
                  "систему невозможен.");
    }
    first.Close(true);

    TNServer alice1;
    alice1.Init(&ini);
    alice1.Open("alice", "secret", 0, EncodeDate(2031, 1, 1));
    TNServer alice2;
    alice2.Init(&ini);
    // Declined: the silent abort, nothing left open.
    EXPECT_THROW(alice2.Open("alice", "secret", 0, EncodeDate(2031, 1, 1)), EAbort);
    EXPECT_FALSE(alice2.Active());
    ASSERT_EQ(dialogs->Messages.size(), 1u);
    EXPECT_EQ(dialogs->Messages[0],
              "Для пользователя с логином 'alice' уже существует открытая сессия, которая будет "
              "закрыта в случае создания новой. Продолжить с закрытием старой сессии?");
    dialogs->MessageAnswers = {mrYes};
    alice2.Open("alice", "secret", 0, EncodeDate(2031, 1, 1));
    EXPECT_TRUE(alice2.Active());
}

// carol has several accounts. Without a choice callback the login aborts silently; with one, the
// callback receives the SESSIONPROVIDER answer and picks account 2 by setting userID.
TEST_F(NServerTest, SeveralAccountsNeedTheCallback) {
    const TIniFile ini = Settings();
    TNServer session;
    session.Init(&ini);
    EXPECT_THROW(session.Open("carol", "pw", 0, EncodeDate(2031, 1, 1)), EAbort);
    EXPECT_FALSE(session.Active());
    std::string offered;
    session.Open("carol", "pw", 5, EncodeDate(2031, 1, 1),
                 [&](const TXMLNode& answer, std::string& userID) {
                     offered = answer.Name();
                     userID = "2";
                 });
    EXPECT_EQ(offered, "SESSIONPROVIDER");
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(session.UserName(), "carol");
    EXPECT_EQ(session.Budget_ID(), 5);
}

// With an empty user name, the session's user name becomes the fourth argument.
TEST_F(NServerTest, CertificateLogin) {
    const TIniFile ini = Settings();
    TNServer session;
    session.Init(&ini);
    session.OpenCert("", "phrase", "signed", "Иванов И.И.", "CA", "AB:CD", "MIIB...", 3,
                     EncodeDate(2031, 5, 6), nullptr);
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(session.UserName(), "Иванов И.И.");
    session.Close(true);
    // A certificate the server refuses fails the login.
    EXPECT_THROW(session.OpenCert("", "phrase", "signed", "x", "CA", "AB", "", 3,
                                  EncodeDate(2031, 5, 6), nullptr),
                 ENError);
    EXPECT_FALSE(session.Active());
}

// dave's answer has no session id, so reading it fails in the number conversion and nothing stays
// open.
TEST_F(NServerTest, LoginAnswerWithoutSessionIdFails) {
    const TIniFile ini = Settings();
    TNServer session;
    session.Init(&ini);
    EXPECT_THROW(session.Open("dave", "pw", 0, EncodeDate(2031, 1, 1)), EConvertError);
    EXPECT_FALSE(session.Active());
}

// The echo action sends the received request back, so the answer shows the envelope as it reached
// the server. The trust code matches one recomputed from the task's document, compress_result is 1
// from the default ServerCompression, and the synchronous Exec adds no timeout.
TEST_F(NServerTest, RequestsCarryTheStampedEnvelope) {
    auto session = OpenNoBody();
    auto task = Test(*session, "echo");
    task->SetAttribute("ID", "15");
    const TXMLNode answer = task->Exec();
    EXPECT_EQ(answer.Name(), "TEST");
    EXPECT_EQ(GetAttrDef(answer, "TRUST_CODE", ""), ComputeTrustCode(task->GetDoc()));
    EXPECT_EQ(GetAttrDef(answer, "IS_TOLVEN_CLIENT", ""), "1");
    EXPECT_EQ(GetAttrDef(answer, "compress_result", ""), "1");
    EXPECT_FALSE(answer.Raw().attribute("timeout"));
    // A second run with a changed attribute: a fresh code, no attribute twice.
    task->SetAttribute("ID", "16");
    const TXMLNode again = task->Exec();
    EXPECT_EQ(GetAttrDef(again, "ID", ""), "16");
    EXPECT_EQ(GetAttrDef(again, "TRUST_CODE", ""), ComputeTrustCode(task->GetDoc()));
    int count = 0;
    // Counts TRUST_CODE on the task's own document, where re-stamping must replace it instead of
    // adding a second.
    for (auto attribute : task->GetDoc().Raw().attributes()) {
        count += std::string(attribute.name()) == "TRUST_CODE";
    }
    EXPECT_EQ(count, 1);
}

TEST_F(NServerTest, AnswersOfAllSizesInBothCompressionModes) {
    for (const std::string compression : {"TRUE", "FALSE"}) {
        auto session =
            OpenNoBody("ClientCompression=" + compression + "\nServerCompression=" + compression);
        // The sizes straddle 8192, plus a 3 MB one for large transfers.
        for (const int size : {100, 8192, 8193, 3000000}) {
            auto task = Test(*session, "big");
            task->SetAttribute("size", std::to_string(size));
            task->SetAttribute("trail", "1");
            // A large request exercises the client side of the framing too.
            task->SetChildCData("PAD", std::string(static_cast<std::size_t>(size), 'x'));
            std::string answer;
            task->Exec(answer);
            // The server adds 6 bytes to each answer (trail=1), and with compression on an answer
            // over 8192 bytes comes compressed. So size 8192 becomes 8198 and is compressed, while
            // 100 becomes 106 and is not.
            const bool compressed = compression == "TRUE" && size + 6 > 8192;
            // Only a compressed answer loses its trailing blanks.
            EXPECT_EQ(answer.size(), static_cast<std::size_t>(size) + (compressed ? 0 : 6))
                << compression << " " << size;
        }
    }
}

// Each server error kind becomes ENError. Error and exception documents keep their code and
// message, with the altermsg text becoming Info. VELM- texts gain the fixed lead line and take
// their code from the digits, or -1 when there are none, and a missing code attribute also gives
// -1.
TEST_F(NServerTest, ServerErrorsBecomeENError) {
    auto session = OpenNoBody();
    struct Case {
        std::string action;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::int32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"error",
         {{"code", "12"}, {"message", "Нет прав"}, {"altermsg", "подробно"}},
         12,
         "Нет прав"},
        {"exception", {{"code", "13"}, {"message", "Сбой"}}, 13, "Сбой"},
        {"velm",
         {{"text", "VELM-0042 Ошибка базы"}},
         42,
         "Произошла серверная ошибка\rVELM-0042 Ошибка базы"},
        {"velm", {{"text", "VELM-AB Ошибка"}}, -1, "Произошла серверная ошибка\rVELM-AB Ошибка"},
        {"error", {{"nocode", "1"}}, -1, "Ошибка сервера"},
    };
    for (const auto& c : cases) {
        auto task = Test(*session, c.action);
        for (const auto& [name, value] : c.attributes) {
            task->SetAttribute(name, value);
        }
        try {
            std::string answer;
            task->Exec(answer);
            ADD_FAILURE() << "no failure for " << c.action;
        } catch (const ENError& error) {
            EXPECT_EQ(error.Code(), c.code);
            EXPECT_EQ(error.Msg(), c.message);
            if (c.code == 12) {
                EXPECT_EQ(error.Info(), "подробно");
            }
        }
    }
}

// An HTTP 500 status raises an ENError whose text contains 500; an answer that is not XML fails in
// parsing as a plain Exception.
TEST_F(NServerTest, TransportFailures) {
    auto session = OpenNoBody();
    auto status = Test(*session, "status");
    status->SetAttribute("status", "500");
    try {
        std::string answer;
        status->Exec(answer);
        FAIL() << "HTTP 500 accepted";
    } catch (const ENError& error) {
        // Turned into an "exception:" answer by the job, raised with the transport's text.
        EXPECT_NE(std::string(error.what()).find("500"), std::string::npos);
    }
    EXPECT_THROW(Test(*session, "notxml")->Exec(), Exception);
}

// Over the request transport the message is the status's reason phrase.
TEST_F(NServerTest, StatusOtherThan200OverTheRequestTransport) {
    const TIniFile ini =
        TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nHttpLib=WinHttp\nURL=" + server->Url());
    auto session = std::make_unique<TNServer>();
    session->Init(&ini);
    session->OpenNoBody();
    auto status = Test(*session, "status");
    status->SetAttribute("status", "500");
    try {
        std::string answer;
        status->Exec(answer);
        FAIL() << "HTTP 500 accepted";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(), "Internal Server Error");
    }
}

// A compressed answer that does not decode surfaces as ENError rather than as a parse failure.
TEST_F(NServerTest, CorruptCompressedAnswer) {
    auto session = OpenNoBody();
    try {
        std::string answer;
        Test(*session, "corrupt")->Exec(answer);
        FAIL() << "corrupt answer accepted";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(), "data error");
    }
}

// Calls the connection's job methods directly, so the task is stamped by hand with neither flag
// set. Right after start the status reports 5 steps, completion 1 and the first step's name. A
// second cancel of the same id returns false.
TEST_F(NServerTest, ConnectionJobCalls) {
    auto session = OpenNoBody();
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "5");
    StampRequest(task->GetDoc(), false, false);
    const std::int32_t id = session->StartJob(task->GetXML());
    TNServerJobStatus status;
    session->GetJobStatus(id, status);
    EXPECT_EQ(status.globalWorkAmount, 5);
    EXPECT_EQ(status.globalCompletionStatus, 1);
    EXPECT_EQ(status.globalTaskName, "Шаг 1");
    EXPECT_TRUE(session->CancelJob(id));
    EXPECT_FALSE(session->CancelJob(id));
    // A refused job answers without the job_id marker.
    TNServer anonymous;
    const TIniFile ini = Settings();
    anonymous.Init(&ini);
    auto refused = Test(anonymous, "ok");
    StampRequest(refused->GetDoc(), false, false);
    // This session is initialised but never opened, and the missing job_id makes the id lookup
    // raise this fixed XML error.
    try {
        anonymous.StartJob(refused->GetXML());
        FAIL() << "job id from an error answer";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "XMLPr.ExtractVal:\rXML format error!");
    }
}

// A failing logout is logged and reaches the caller only in raise mode, the silent abort of a
// handled error included.
TEST_F(NServerTest, CloseWithAFailingLogout) {
    struct Case {
        bool handled;  // a handler takes the lost connection, as a user declining to retry
        bool raiseMode;
        std::string logged;
    };
    const Case cases[] = {
        {false, true, "NServer logout error: "},
        {false, false, "NServer logout error: "},
        {true, true, "NServer logout error: Operation aborted"},
        {true, false, "NServer logout error: Operation aborted"},
    };
    // The boot log is redirected to the temp folder for this test and restored at the end.
    const std::string savedFolder = BootLogFolder;
    BootLogFolder = (*folder) / "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.handled) + std::to_string(c.raiseMode));
        // Each case starts from the standard handlers, so the E_ABORT handler of a handled case
        // does not carry over.
        InstallNServerHandlersForTest();
        if (c.handled) {
            TNServerErrorHandlers::RegisterHandler(
                E_ABORT, [](const INServerJobPtr&, const INServerErrorPtr& error, bool&) {
                    error->SetHandled(true);
                });
        }
        // Each case uses its own server, so stopping it fails the logout without touching the
        // suite's server.
        AppServerProcess own;
        own.Start({"--user", "alice=secret"});
        const TIniFile ini = TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + own.Url());
        TNServer session;
        session.Init(&ini);
        session.Open("alice", "secret", 0, EncodeDate(2031, 1, 1));
        // Another user's session is closed before the anonymous one opens.
        session.OpenNoBody();
        EXPECT_EQ(session.UserName(), "nobody");
        // With the server gone, the logout at Close cannot reach it.
        own.Stop();
        // Only the log written after this point is searched.
        const std::size_t logged = ReadBootLog().size();
        if (!c.raiseMode) {
            EXPECT_NO_THROW(session.Close(false));
        } else if (c.handled) {
            EXPECT_THROW(session.Close(true), EAbort);
        } else {
            EXPECT_THROW(session.Close(true), ENError);
        }
        // Searching from the old end counts only this case's entry.
        EXPECT_NE(ReadBootLog().find(c.logged, logged), std::string::npos);
        EXPECT_FALSE(session.Active());
        EXPECT_TRUE(session.AcquireInteractive());  // the lock was given back
    }
    BootLogFolder = savedFolder;
}

// Dates of request elements are written by the session's own rule: nothing before 1899-12-30.
TEST_F(NServerTest, LoginsWriteTheWorkDateOfTheEnvelope) {
    struct Case {
        TDateTime workDate;
        std::string curdate;
    };
    // The cases follow EnvelopeDateText: -1.25 keeps only its time. For 1800 the attribute is
    // expected present but empty, since a missing one would read as none.
    const Case cases[] = {
        {EncodeDate(2031, 1, 1), "2031-01-01"},
        {EncodeDate(2031, 1, 1) + 0.5, "2031-01-01T12:00:00.000"},
        {-1.25, "06:00:00.000"},
        {EncodeDate(1800, 1, 1), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curdate);
        const TIniFile ini = Settings();
        // The gate wraps a real HTTP connection and is given to Init in place of the settings, so
        // every request passes through it.
        auto gate = std::make_shared<GatedConnection>(std::make_shared<TfxHTTPConnection>(&ini));
        TNServer session;
        session.Init(gate);
        session.Open("alice", "secret", 0, c.workDate);
        std::string curdate = "none";
        for (const std::string& request : gate->Requests()) {
            const TXMLNode root = GetXMLRoot(request);
            if (GetAttrDef(root, "action", "") == "authentication") {
                curdate = GetAttrDef(root, "CURDATE", "none");
            }
        }
        EXPECT_EQ(curdate, c.curdate);
    }
}

TEST_F(NServerTest, UnreachableServerIsALostConnection) {
    // Starting and stopping a server yields a loopback address where nothing listens.
    AppServerProcess gone;
    gone.Start({});
    const TIniFile ini = TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + gone.Url());
    gone.Stop();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    TNServer session;
    session.Init(&ini);
    try {
        session.OpenNoBody();
        FAIL() << "login succeeded";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Code(), E_ABORT);
        // The text went through the "exception:" document, where XML turns CR into LF.
        EXPECT_EQ(error.Msg().rfind("Нет соединения с сервером приложений.", 0), 0u);
    }
    // Not active: the lost-connection handler does not ask.
    EXPECT_TRUE(dialogs->Messages.empty());
}

TEST_F(NServerTest, LostConnectionRepeatsAfterTheServerComesBack) {
    AppServerProcess own;
    own.Start({});
    const TIniFile ini = TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + own.Url());
    TNServer session;
    session.Init(&ini);
    session.OpenNoBody();
    own.Stop();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    // The first answer, Yes, repeats the request after OnQuestion has restarted the server; the
    // second, No, ends the next failure.
    dialogs->MessageAnswers = {mrYes, mrNo};
    // The user restarts the server, then agrees; the new server knows no session, but the
    // repeated request reaches it (its error answer proves that).
    dialogs->OnQuestion = [&] {
        if (!own.Running()) {
            own.Restart();
        }
    };
    try {
        std::string answer;
        GetNServerTaskIntf(&session, ProcTypeProvider, "SESSIONPROVIDER", "check_sessions_count")
            ->Exec(answer);
        EXPECT_NE(answer.find("session_already_exists"), std::string::npos);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    ASSERT_EQ(dialogs->Messages.size(), 1u);
    EXPECT_EQ(dialogs->Messages[0],
              "Нет соединения с сервером приложений.\r\rПопробовать восстановить?");
    // Answered "No": handled, the caller gets the silent abort.
    own.Stop();
    dialogs->OnQuestion = nullptr;
    std::string answer;
    EXPECT_THROW(Test(session, "ok")->Exec(answer), EAbort);
    session.Done();
}

// The test server reads ignore as code:param pairs and answers with the ids of the markers it
// received. Yes repeats with one marker per pair carrying its param, and Yes to all repeats with
// the id only. An empty ignore list gives one marker with the error's code 55, and Cancel aborts
// silently.
TEST_F(NServerTest, IgnorableErrorsRepeatWithMarkers) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    struct Case {
        int answer;
        std::string ignore;
        std::string expectIgnored;  // server's view of the markers; empty: EAbort
    };
    for (const Case& c : std::vector<Case>{{mrYes, "7:a;8:b", "7,8"},
                                           {mrYesToAll, "7:a;8:b", "7,8"},
                                           {mrYes, "", "55"},
                                           {mrCancel, "7:a", ""}}) {
        dialogs->ErrorDlgAnswers = {c.answer};
        auto task = Test(*session, "error");
        task->SetAttribute("code", "55");
        task->SetAttribute("ignore", c.ignore);
        std::string answer;
        if (c.expectIgnored.empty()) {
            EXPECT_THROW(task->Exec(answer), EAbort);
            continue;
        }
        task->Exec(answer);
        EXPECT_EQ(GetAttrDef(GetXMLRoot(answer), "ignored", ""), c.expectIgnored);
        int markers = 0;
        int withParam = 0;
        // The markers stay on the task's document after the repeat.
        for (auto marker : task->GetDoc().Raw().children("ignore_exception")) {
            ++markers;
            withParam += static_cast<bool>(marker.attribute("param"));
        }
        EXPECT_EQ(markers, c.ignore.empty() ? 1 : 2);
        EXPECT_EQ(withParam, c.answer == mrYes && !c.ignore.empty() ? 2 : 0);
    }
    // There is one error dialog per case. Yes to all is offered only when the error has entries,
    // and the dialog is given the answer text.
    ASSERT_EQ(dialogs->ErrorDialogs.size(), 4u);
    EXPECT_TRUE(dialogs->ErrorDialogs[0].CanIgnoreAll);
    EXPECT_FALSE(dialogs->ErrorDialogs[2].CanIgnoreAll);
    EXPECT_FALSE(dialogs->ErrorDialogs[0].ResponseData.empty());
}

// Code 8 closes the main window and aborts silently. With interactive use disabled, the error is
// raised as ENError and no window is closed.
TEST_F(NServerTest, CodeEightClosesTheMainWindowUnlessLocked) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    auto task = Test(*session, "fail");
    task->SetAttribute("code", "8");
    std::string answer;
    EXPECT_THROW(task->Exec(answer), EAbort);
    EXPECT_EQ(dialogs->MainWindowCloses, 1);
    session->DisableInteractive();
    EXPECT_THROW(Test(*session, "fail")->Exec(answer), ENError);
    session->EnableInteractive();
    EXPECT_EQ(dialogs->MainWindowCloses, 1);
}

TEST_F(NServerTest, BatchSendsOnlyUnfinishedSubRequestsAgain) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    // A batch of three TEST sub-requests behind an ignore_exception marker; the middle one counts
    // its calls under key batch and fails until its second call.
    const TXMLNode batch = NewXMLRoot("TASK");
    batch.AddChild("ignore_exception").SetAttr("id", "1");
    batch.AddChild("TEST").SetAttr("action", "ok");
    TXMLNode second = batch.AddChild("TEST");
    second.SetAttr("action", "count");
    second.SetAttr("key", "batch");
    second.SetAttr("succeed_at", "2");
    batch.AddChild("TEST").SetAttr("action", "ok");
    auto task = GetNServerTaskIntf(session.get(), batch);
    int calls = 0;
    INServerJobPtr job;
    // The callback runs after each run. Setting retry sends the trimmed task again, so two calls
    // in all mean exactly one repeat.
    task->Exec(true, 0xF0, job,
               [&](const INServerJobPtr& finished, const INServerErrorPtr& error, bool& retry) {
                   ++calls;
                   if (calls == 1) {
                       ASSERT_TRUE(error);
                       EXPECT_EQ(error->GetMessage(), "Попытка 1");
                       // The first sub-request is done and gone; the marker stays.
                       int requests = 0;
                       for (auto child : finished->GetTaskDoc().Raw().children("TEST")) {
                           (void)child;
                           ++requests;
                       }
                       EXPECT_EQ(requests, 2);
                       retry = true;
                   } else {
                       EXPECT_FALSE(error);
                   }
               });
    EXPECT_EQ(calls, 2);
}

// The job answers after three steps, so two status polls are made, using the first two waits of
// PollWait. A job of zero steps answers at once with no wait.
TEST_F(NServerTest, ServerJobIsPolledOnTheSchedule) {
    auto session = OpenNoBody();
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "3");
    task->SetAttribute("then", "big");
    task->SetAttribute("size", "20000");
    std::string answer;
    task->Exec(answer);
    EXPECT_EQ(answer.size(), 20000u);
    EXPECT_EQ(clock->Waits(), (std::vector<int>{200, 300}));

    auto instant = Test(*session, "job");
    instant->SetAttribute("steps", "0");
    clock->waits.clear();
    EXPECT_EQ(GetAttrDef(instant->Exec(), "action", ""), "echo");
    EXPECT_TRUE(clock->Waits().empty());
}

// Jobs, failures, metadata and fetch give the same results over both connection kinds.
TEST_F(NServerTest, BothConnectionKindsGiveTheSameResults) {
    // The same checks run over HTTP and over CORBA, and each session is closed without raising at
    // the end of its pass.
    for (const bool corba : {false, true}) {
        SCOPED_TRACE(corba ? "CORBA" : "HTTP");
        auto session = corba ? OpenCorba() : OpenNoBody();
        EXPECT_EQ(session->GetConnectionMode(), corba ? "CORBA" : "HTTP");

        auto task = Test(*session, "job");
        task->SetAttribute("steps", "3");
        task->SetAttribute("then", "big");
        task->SetAttribute("size", "20000");
        std::string answer;
        task->Exec(answer);
        EXPECT_EQ(answer.size(), 20000u);

        auto failing = Test(*session, "job");
        failing->SetAttribute("steps", "1");
        failing->SetAttribute("then", "fail");
        failing->SetAttribute("message", "В задании ошибка");
        try {
            failing->Exec(answer);
            ADD_FAILURE() << "no failure";
        } catch (const ENError& error) {
            EXPECT_EQ(error.Msg(), "В задании ошибка");
        }

        // The DOCS metadata has three fields, the third being SUM as currency with scale 2, plus
        // one header field and one parameter, YEAR.
        TNServerMetadata metadata;
        session->GetMetadata("DOCS", metadata);
        ASSERT_EQ(metadata.Fields.size(), 3u);
        EXPECT_EQ(metadata.Fields[2].Name, "SUM");
        EXPECT_EQ(metadata.Fields[2].DataType, TNDataType::dtCurrency);
        EXPECT_EQ(metadata.Fields[2].Scale, 2);
        ASSERT_EQ(metadata.Header.size(), 1u);
        ASSERT_EQ(metadata.Params.size(), 1u);
        EXPECT_EQ(metadata.Params[0].Name, "YEAR");

        const std::string before = RequestLog();
        TNVariant header, deleted;
        bool finished = true;
        // The data version goes in as 10000 and comes back as 35000.
        TCurrency version = 10000;
        std::int32_t records = 0;
        // At most 2 rows are asked for out of 3 records, so finished comes back false; the request
        // log must show the datasetfetch parameters in this order.
        const TNVariant rows = session->Fetch("DOCS", TNVariant::Array({"YEAR"}),
                                              TNVariant::Array({"2031"}), TNVariant(), TNVariant(),
                                              TNVariant::Null(), 2, TNVariant::Array({"TOTAL"}),
                                              header, finished, version, records, deleted);
        EXPECT_EQ(rows.Count[0], 3);
        EXPECT_EQ(rows.Count[1], 2);
        EXPECT_EQ(rows.At(1, 0).Text, "Строка 1");
        EXPECT_EQ(rows.At(2, 1).Text, "3");
        EXPECT_FALSE(finished);
        EXPECT_EQ(records, 3);
        EXPECT_EQ(version, 35000);
        EXPECT_EQ(header.At(0).Text, "9");
        EXPECT_EQ(deleted.Count[0], 0);
        EXPECT_NE(RequestLog()
                      .substr(before.size())
                      .find("datasetfetch action providerName paramNames paramValues fields "
                            "indexFieldNames indexFieldValues headFields maxRows dataVersion "
                            "compress_result"),
                  std::string::npos);
        session->Close(false);
    }
}

// The wait grows from 200 ms at the first poll to 8000 ms at the 25th and stays at 10000 ms from
// the 26th on.
TEST_F(NServerTest, PollScheduleBacksOffToTenSeconds) {
    EXPECT_EQ(PollWait(1).count(), 200);
    EXPECT_EQ(PollWait(2).count(), 300);
    EXPECT_EQ(PollWait(25).count(), 8000);
    EXPECT_EQ(PollWait(26).count(), 10000);
    EXPECT_EQ(PollWait(400).count(), 10000);
}

TEST_F(NServerTest, FailedJobAnswerIsHandled) {
    auto session = OpenNoBody();
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "2");
    task->SetAttribute("then", "fail");
    task->SetAttribute("message", "В задании ошибка");
    std::string answer;
    try {
        task->Exec(answer);
        FAIL() << "no failure";
    } catch (const ENError& error) {
        EXPECT_EQ(error.Msg(), "В задании ошибка");
    }
}

// The status window's maximum is the job's step count. The asynchronous path stamps
// timeout="1000", which the synchronous echo lacks.
TEST_F(NServerTest, AsynchronousJobWithModalStatusWindow) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "4");
    std::vector<std::string> results;
    INServerJobPtr job;
    // The modal window serves the main thread until the job's completion closes it.
    task->ExecResultData(false, 0xF0, job,
                         [&](const std::string& data, const INServerErrorPtr& error) {
                             EXPECT_FALSE(error);
                             results.push_back(data);
                         });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("action=\"echo\""), std::string::npos);
    EXPECT_NE(results[0].find("timeout=\"1000\""), std::string::npos);
    ASSERT_EQ(dialogs->StatusForms.size(), 1u);
    EXPECT_EQ(dialogs->StatusForms[0]->GetMax(), 4);
    EXPECT_FALSE(job->IsRunning());
}

// With no callback, the job's failure is raised as ENError out of Exec once the status window's
// loop ends.
TEST_F(NServerTest, AsynchronousErrorSurfacesFromTheModalLoop) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    DialogScope scope(dialogs);
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "2");
    task->SetAttribute("then", "fail");
    INServerJobPtr job;
    EXPECT_THROW(task->Exec(false, 0xF0, job, nullptr), ENError);
    ASSERT_EQ(dialogs->StatusForms.size(), 1u);
    EXPECT_FALSE(job->IsRunning());
}

// The status window closes with Cancel, which cancels the job on the server before its 1000 steps
// finish; the callback never runs.
TEST_F(NServerTest, CancelFromTheStatusWindowCancelsTheServerJob) {
    auto session = OpenNoBody();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->StatusModalResult = mrCancel;
    DialogScope scope(dialogs);
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "1000");
    bool called = false;
    INServerJobPtr job;
    task->Exec(false, 0xF0, job,
               [&](const INServerJobPtr&, const INServerErrorPtr&, bool&) { called = true; });
    const std::int32_t id = job->GetJobID();
    // Runs whatever the job posted to the main thread, so a callback would already have run by the
    // check below.
    job->Wait();
    ProcessMainThreadQueue();
    EXPECT_FALSE(called);
    EXPECT_GE(id, 1);
    EXPECT_FALSE(session->CancelJob(id));  // already cancelled on the server
}

// A job that sends its request from the background task has no server id until the answer
// comes; a cancel before that still goes to the server (with -1) and ends the task.
TEST_F(NServerTest, CancelBeforeTheServerJobIdIsKnown) {
    const TIniFile ini = Settings();
    auto gate = std::make_shared<GatedConnection>(std::make_shared<TfxHTTPConnection>(&ini));
    TNServer session;
    session.Init(gate);
    session.OpenNoBody();
    const std::size_t sent = gate->Requests().size();
    auto task = Test(session, "job");
    task->SetAttribute("steps", "1000");
    // Created directly with the task's document, so the test drives Execute itself.
    auto job = TNServerJob::Create(&session, task->GetDoc(), 0);
    bool called = false;
    // Held from here on, so the job's request stops at the gate and no id can come back before the
    // cancel.
    gate->Hold(true);
    job->Execute(false, [&](const INServerJobPtr&, bool&) { called = true; });
    ASSERT_TRUE(gate->WaitForRequests(sent + 1));
    EXPECT_EQ(job->GetJobID(), -1);
    job->Cancel();
    gate->Hold(false);
    job->Wait();
    // Gives the background task up to about 5 s to stop.
    for (int i = 0; i < 500 && job->IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ProcessMainThreadQueue();
    EXPECT_EQ(gate->Cancels(), std::vector<std::int32_t>{-1});
    EXPECT_FALSE(called);
    EXPECT_FALSE(job->IsRunning());
}

// Exec returns at once while the job runs, emptying the text. The main-thread queue is then served
// until something is handled, so the job's completion does not outlive the test.
TEST_F(NServerTest, AsynchronousTextExecReturnsEmptyWhileRunning) {
    auto session = OpenNoBody();
    auto task = Test(*session, "job");
    task->SetAttribute("steps", "2");
    std::string data = "unchanged";
    task->Exec(false, 0, data);
    EXPECT_EQ(data, "");
    WaitOnMainThread([&] { return ProcessMainThreadQueue() > 0; }, false);
}

// ExecXML sends raw XML through the global session; Done leaves that session uninitialised for
// later tests.
TEST_F(NServerTest, ExecXMLOnTheGlobalSession) {
    const TIniFile ini = Settings();
    GlobalServer->Init(&ini);
    GlobalServer->OpenNoBody();
    const std::string answer = ExecXML("<TEST action=\"echo\" ID=\"3\"/>");
    EXPECT_EQ(GetAttrDef(GetXMLRoot(answer), "ID", ""), "3");
    GlobalServer->Done();
    EXPECT_FALSE(GlobalServer->Initialized());
}

// On an initialised but unopened session a request goes out and the server refuses it; without
// Init the request stops at the client with the fixed not-initialized text.
TEST_F(NServerTest, RequestsWithoutASessionAreRefused) {
    const TIniFile ini = Settings();
    TNServer session;
    session.Init(&ini);
    EXPECT_THROW(Test(session, "ok")->Exec(), ENError);
    TNServer uninitialised;
    try {
        Test(uninitialised, "ok")->Exec();
        FAIL();
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "Server connection is not initialized");
    }
}

}  // namespace
}  // namespace velm
