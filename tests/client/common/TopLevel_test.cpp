/*
 * Checks that HandleException passes the class name and message of each exception to the installed
 * reporter, except for the silent EAbort. A standard exception is reported under the name
 * Exception, and anything outside the std hierarchy as "Unknown exception". Neither a throwing
 * reporter nor a null one lets anything escape.
 */
#include "client/common/TopLevel.h"

#include <gtest/gtest.h>

#include "platform/Exception.h"

namespace velm {
namespace {

TEST(TopLevelTest, ReportsEverythingButTheSilentAbort) {
    std::vector<std::string> reports;
    SetExceptionReporter([&](const std::string& className, const std::string& message) {
        reports.push_back(className + ": " + message);
    });
    HandleException(std::make_exception_ptr(EAbort()));
    HandleException(std::make_exception_ptr(EConvertError("bad")));
    HandleException(std::make_exception_ptr(std::runtime_error("foreign")));
    HandleException(std::make_exception_ptr(42));
    SetExceptionReporter([](const std::string&, const std::string&) { throw 1; });
    EXPECT_NO_THROW(HandleException(std::make_exception_ptr(EConvertError("x"))));
    SetExceptionReporter(nullptr);
    EXPECT_NO_THROW(HandleException(std::make_exception_ptr(EConvertError("x"))));
    // Four calls give three reports because EAbort produces none; the calls after the reporter
    // changed add nothing here.
    EXPECT_EQ(reports, (std::vector<std::string>{"EConvertError: bad", "Exception: foreign",
                                                 "Exception: Unknown exception"}));
}

}  // namespace
}  // namespace velm
