// Result classification, error objects, batch results and the handler registry.
#include <gtest/gtest.h>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/NError.h"
#include "client/serverconn/NServerJobs.h"
#include "client/serverconn/NServerResult.h"

namespace velm {
namespace {

// Returns a null pointer when the text carries no error, so each check can test the pointer first.
INServerErrorPtr Parse(const std::string& text) {
    INServerErrorPtr error;
    ParseServerError(text, error);
    return error;
}

// The exception: prefix wraps an error document whose code -2147467260 is the signed 32-bit form
// of E_ABORT. Its CDATA message is kept as is, and it carries no response data.
TEST(ParseServerError, ClassifiesResultTexts) {
    const auto abort = Parse(
        "exception:<ERROR code=\"-2147467260\"><MESSAGE><![CDATA[Связь потеряна]]></MESSAGE>"
        "</ERROR>");
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->GetSourceType(), "exception:");
    EXPECT_EQ(abort->GetCode(), E_ABORT);
    EXPECT_EQ(abort->GetMessage(), "Связь потеряна");
    EXPECT_EQ(abort->GetResponseData(), "");

    // A VELM- text takes its code from the four characters after the prefix, 0042 giving 42, and
    // is not ignorable. Its message is a fixed lead line, CR, then the whole text.
    const auto velm = Parse("VELM-0042 Нет записи");
    ASSERT_TRUE(velm);
    EXPECT_EQ(velm->GetCode(), 42);
    EXPECT_EQ(velm->GetSourceType(), "VELM-");
    EXPECT_EQ(velm->GetMessage(), "Произошла серверная ошибка\rVELM-0042 Нет записи");
    EXPECT_FALSE(velm->GetIgnorable());
    // Non-digits after VELM- give code -1 rather than a failure.
    EXPECT_EQ(Parse("VELM-AB00 x")->GetCode(), -1);

    // Prefix matching is case-sensitive, so Error: is no error; neither is a plain document nor an
    // empty text.
    EXPECT_FALSE(Parse("Error:<ERROR/>"));
    EXPECT_FALSE(Parse("<ANSWER/>"));
    EXPECT_FALSE(Parse(""));
}

TEST(ParseServerError, ReadsTheErrorDocument) {
    // Only IGNORE_PARAMS children of the IGNORE_PARAMS list are entries, so OTHER is skipped and
    // two remain; an entry without PARAM reads as empty.
    const auto error = Parse(
        "error: <ERROR code=\"77\"><MESSAGE><![CDATA[Основное]]></MESSAGE>"
        "<altermsg><![CDATA[Подробно]]></altermsg><PARAMS><![CDATA[p=1]]></PARAMS>"
        "<IGNORE_PARAMS><IGNORE_PARAMS CODE=\"5\" PARAM=\"x\"/><OTHER CODE=\"9\"/>"
        "<IGNORE_PARAMS CODE=\"6\"/></IGNORE_PARAMS></ERROR>");
    ASSERT_TRUE(error);
    // The blank after error: is skipped, since the source data begins at <ERROR, and for this kind
    // the response data is the same text.
    EXPECT_EQ(error->GetSourceType(), "error:");
    EXPECT_EQ(error->GetResponseData(), error->GetSourceData());
    EXPECT_EQ(error->GetSourceData().rfind("<ERROR", 0), 0u);
    EXPECT_EQ(error->GetExInfo(), "Подробно");  // child names ignore the Latin case
    EXPECT_EQ(error->GetParams(), "p=1");
    // Both error: documents in this test are ignorable, unlike the VELM- text above.
    EXPECT_TRUE(error->GetIgnorable());
    ASSERT_EQ(error->GetIgnoreParamCount(), 2);
    EXPECT_EQ(error->GetIgnoreParamCode(0), "5");
    EXPECT_EQ(error->GetIgnoreParamValue(0), "x");
    EXPECT_EQ(error->GetIgnoreParamValue(1), "");
    // CreateException copies the message, alternate text, parameters, code and ignore entries into
    // the exception.
    const ENError exception = error->CreateException();
    EXPECT_EQ(exception.Msg(), "Основное");
    EXPECT_EQ(exception.Info(), "Подробно");
    EXPECT_EQ(exception.Params(), "p=1");
    EXPECT_EQ(exception.Code(), 77);
    EXPECT_EQ(exception.IgnoreParams().size(), 2u);

    // Without a code attribute the code is -1. An empty IGNORE_PARAMS list still leaves the error
    // ignorable but gives no entries.
    const auto plain = Parse("error:<ERROR><IGNORE_PARAMS/></ERROR>");
    EXPECT_EQ(plain->GetCode(), -1);
    EXPECT_TRUE(plain->GetIgnorable());
    EXPECT_FALSE(plain->HasIgnoreParams());
}

// Text after error: that is not XML, and a bare exception:, fail as generic exceptions, while a
// non-numeric code fails in the number conversion.
TEST(ParseServerError, UnreadableDocumentsFail) {
    INServerErrorPtr error;
    EXPECT_THROW(ParseServerError("error:not xml at all", error), Exception);
    EXPECT_THROW(ParseServerError("error:<ERROR code=\"x1\"/>", error), EConvertError);
    EXPECT_THROW(ParseServerError("exception:", error), Exception);
}

// Builds a job with no session from the task text and presets its result, so result handling runs
// without a server.
std::shared_ptr<TNServerJob> JobWith(const std::string& taskXml, const std::string& result) {
    auto job = TNServerJob::Create(nullptr, GetXMLRoot(taskXml), 1);
    job->SetResultData(result);
    return job;
}

// One ignore_exception element per entry is appended to the task's root. With all set only id is
// written; otherwise param is written too, empty when the entry has none. Without entries the
// error's own code 31 becomes the single marker, and the same happens when the only entry lacks
// CODE.
TEST(AssignIgnoreParams, WritesOneMarkerPerParameter) {
    struct Case {
        std::string ignoreParams;
        bool all;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"<IGNORE_PARAMS CODE=\"5\" PARAM=\"a\"/><IGNORE_PARAMS CODE=\"6\" PARAM=\"b\"/>", true,
         "<R><ignore_exception id=\"5\"/><ignore_exception id=\"6\"/></R>"},
        {"<IGNORE_PARAMS CODE=\"5\" PARAM=\"a\"/><IGNORE_PARAMS CODE=\"6\"/>", false,
         "<R><ignore_exception id=\"5\" param=\"a\"/><ignore_exception id=\"6\" param=\"\"/></R>"},
        {"", false, "<R><ignore_exception id=\"31\"/></R>"},
        {"<IGNORE_PARAMS PARAM=\"a\"/>", true, "<R><ignore_exception id=\"31\"/></R>"},
    };
    for (const auto& c : cases) {
        auto error = Parse("error:<ERROR code=\"31\"><IGNORE_PARAMS>" + c.ignoreParams +
                           "</IGNORE_PARAMS></ERROR>");
        auto job = JobWith("<R/>", "");
        error->AssignIgnoreParams(*job, c.all);
        EXPECT_EQ(job->GetTaskDoc().Xml(), c.expected);
    }
}

// The answer lists one element per sub-request, in order. Completed ones before the first failure
// are dropped from the task, while the failed one and all after it stay, even the third, already
// completed; the ignore_exception marker is kept. The failure's errStr holds the error document,
// split into two CDATA sections so that its own CDATA end survives.
TEST(ExtractJobError, BatchLeavesTheUnfinishedSubRequests) {
    auto job = JobWith(
        "<TASK><ignore_exception id=\"1\"/><A n=\"1\"/><A n=\"2\"/><A n=\"3\"/></TASK>",
        "<TASK><A completed=\"true\"/><A completed=\"false\"><errStr><![CDATA[<ERROR "
        "code=\"4\"><MESSAGE><![CDATA[второй]]]]><![CDATA[></MESSAGE></ERROR>]]></errStr></A>"
        "<A completed=\"true\"/></TASK>");
    INServerErrorPtr error;
    ASSERT_TRUE(ExtractJobError(*job, error));
    EXPECT_EQ(error->GetMessage(), "второй");
    EXPECT_EQ(error->GetCode(), 4);
    EXPECT_EQ(job->GetTaskDoc().Xml(),
              "<TASK><ignore_exception id=\"1\"/><A n=\"2\"/><A n=\"3\"/></TASK>");
    // The batch answer itself is kept in the job.
    EXPECT_EQ(job->GetResultData().rfind("<TASK>", 0), 0u);

    // With every sub-request completed there is no error: the pointer set by the run above is
    // reset, and the task root is left empty.
    auto done = JobWith("<TASK><A/><B/></TASK>",
                        "<TASK><A completed=\"true\"/><B completed=\"true\"/></TASK>");
    EXPECT_FALSE(ExtractJobError(*done, error));
    EXPECT_FALSE(error);
    EXPECT_EQ(done->GetTaskDoc().Xml(), "<TASK/>");
}

TEST(ExtractJobError, ReportedErrorClearsTheResult) {
    // A single answer that is an error is cleared from the job once extracted; a good answer
    // stays.
    auto job = JobWith("<X/>", "VELM-0001 x");
    INServerErrorPtr error;
    EXPECT_TRUE(ExtractJobError(*job, error));
    EXPECT_EQ(job->GetResultData(), "");
    auto good = JobWith("<X/>", "<X ok=\"1\"/>");
    EXPECT_FALSE(ExtractJobError(*good, error));
    EXPECT_EQ(good->GetResultData(), "<X ok=\"1\"/>");
}

// The handler registry is static, so each test clears it afterwards to keep handlers from reaching
// later tests.
class HandlersTest : public ::testing::Test {
  protected:
    void TearDown() override { TNServerErrorHandlers::Clear(); }
};

// A second handler for code 5 replaces the first, so only b runs. Marking the error handled turns
// Handle into EAbort and clears redo.
TEST_F(HandlersTest, DispatchReplaceDefaultAndRaise) {
    std::vector<std::string> calls;
    TNServerErrorHandlers::RegisterHandler(
        5, [&](const INServerJobPtr&, const INServerErrorPtr&, bool&) { calls.push_back("a"); });
    TNServerErrorHandlers::RegisterHandler(
        5, [&](const INServerJobPtr&, const INServerErrorPtr& error, bool&) {
            calls.push_back("b");
            error->SetHandled(true);
        });
    TNServerErrorHandlers::SetDefaultHandler(
        [&](const INServerJobPtr&, const INServerErrorPtr&, bool& redo) {
            calls.push_back("default");
            redo = true;
        });
    bool redo = true;
    auto handled = Parse("error:<ERROR code=\"5\"/>");
    EXPECT_THROW(handled->Handle(nullptr, redo, true), EAbort);  // handled: silent abort
    EXPECT_FALSE(redo);
    EXPECT_EQ(calls, (std::vector<std::string>{"b"}));

    // The abort after a handled lost connection still tells what was lost.
    auto lost = Parse(
        "exception:<ERROR code=\"5\"><MESSAGE><![CDATA[Нет соединения с сервером приложений.\r\r"
        "Socket Error # 10054\r\nRecv failure: Connection reset by peer]]></MESSAGE></ERROR>");
    try {
        lost->Handle(nullptr, redo, true);
        FAIL() << "no abort";
    } catch (const EAbort& abort) {
        const std::string message = abort.what();
        EXPECT_EQ(message.rfind("Operation aborted\r\rНет соединения с сервером приложений.", 0),
                  0u);
        EXPECT_NE(message.find("Recv failure: Connection reset by peer"), std::string::npos);
    }

    auto other = Parse("error:<ERROR code=\"6\"/>");
    other->Handle(nullptr, redo, true);  // the default asks for a repeat: no raise
    EXPECT_TRUE(redo);

    // With the registry empty, Handle raises the error as ENError in raise mode and does nothing
    // otherwise.
    TNServerErrorHandlers::Clear();
    auto unhandled = Parse("error:<ERROR code=\"6\"><MESSAGE><![CDATA[m]]></MESSAGE></ERROR>");
    EXPECT_THROW(unhandled->Handle(nullptr, redo, true), ENError);
    EXPECT_NO_THROW(unhandled->Handle(nullptr, redo, false));
}

// CheckException does nothing for an empty pointer and rethrows the caught exception unchanged.
// Once the error is handled it throws EAbort instead and empties the pointer.
TEST_F(HandlersTest, CheckException) {
    auto error = Parse("VELM-0001 x");
    std::exception_ptr none;
    EXPECT_NO_THROW(error->CheckException(none));
    std::exception_ptr caught = std::make_exception_ptr(EConvertError("bad"));
    EXPECT_THROW(error->CheckException(caught), EConvertError);
    error->SetHandled(true);
    EXPECT_THROW(error->CheckException(caught), EAbort);
    EXPECT_FALSE(caught);
}

// A text that already starts with VELM- is passed on as the answer. Any other exception is wrapped
// in an exception: document with its text in CDATA, and an ENError adds its code.
TEST(ExceptionResultText, MakesTheClientAnswer) {
    EXPECT_EQ(ExceptionResultText(std::make_exception_ptr(Exception("VELM-0005 x"))),
              "VELM-0005 x");
    EXPECT_EQ(ExceptionResultText(std::make_exception_ptr(Exception("plain"))),
              "exception:<ERROR><MESSAGE><![CDATA[plain]]></MESSAGE></ERROR>");
    EXPECT_EQ(ExceptionResultText(std::make_exception_ptr(ENError("srv", 12))),
              "exception:<ERROR code=\"12\"><MESSAGE><![CDATA[srv]]></MESSAGE></ERROR>");
}

}  // namespace
}  // namespace velm
