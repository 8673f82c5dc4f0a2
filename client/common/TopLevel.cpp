/*
 * Turns an escaped exception into a class name and message and passes them to one process-wide
 * reporter. A mutex keeps reports from several threads and replacement of the reporter from
 * overlapping.
 */
#include "client/common/TopLevel.h"

#include <cstdio>
#include <mutex>

#include "platform/Exception.h"

namespace velm {

namespace {

std::mutex& ReporterMutex() {
    static std::mutex mutex;
    return mutex;
}

TExceptionReporter& Reporter() {
    static TExceptionReporter reporter = [](const std::string& className,
                                            const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", className.c_str(), message.c_str());
    };
    return reporter;
}

}  // namespace

void SetExceptionReporter(TExceptionReporter reporter) {
    std::lock_guard lock(ReporterMutex());
    Reporter() = std::move(reporter);
}

void HandleException(const std::exception_ptr& error) {
    std::string className = "Exception";
    std::string message;
    try {
        // EAbort is caught first so no broader handler reports it; std::exception and unknown
        // types keep the class name "Exception".
        std::rethrow_exception(error);
    } catch (const EAbort&) {
        return;
    } catch (const Exception& e) {
        className = e.ClassName();
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown exception";
    }
    try {
        // The lock is held while the reporter runs, so a reporter that calls SetExceptionReporter
        // would lock the same non-recursive mutex again.
        std::lock_guard lock(ReporterMutex());
        Reporter()(className, message);
    } catch (...) {
        // A failing reporter must not take the program down with it.
    }
}

}  // namespace velm
