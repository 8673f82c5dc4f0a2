// The catch-all of a program's top level and of each thread: turns an exception into a report
// through the installed reporter, except the silent abort (EAbort), which is never reported.
// The reporter is installed at start-up from the main thread; reports may come from any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velm {

// Receives the class name ("EOSError", or "Exception" for foreign exceptions) and the message.
using TExceptionReporter =
    std::function<void(const std::string& className, const std::string& message)>;

// Replaces the reporter; the default writes "<class>: <message>" to standard error.
void SetExceptionReporter(TExceptionReporter reporter);
// Reports the exception unless it is a silent abort. Never throws.
void HandleException(const std::exception_ptr& error);

}  // namespace velm
