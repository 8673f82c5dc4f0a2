// Feeds arbitrary answer texts to the server error reader and to the job error extraction, for
// a plain and a batch (TASK) request. Only the system's own exceptions are expected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/NServerJobs.h"
#include "client/serverconn/NServerResult.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        velm::INServerErrorPtr error;
        if (velm::ParseServerError(text, error)) {
            for (int i = 0; i < error->GetIgnoreParamCount(); ++i) {
                (void)error->GetIgnoreParamCode(i);
                (void)error->GetIgnoreParamValue(i);
            }
            (void)error->CreateException();
        }
    } catch (const velm::Exception&) {
    }
    for (const char* task : {"<REQUEST/>", "<TASK><A/><ignore_exception/><B/><C/></TASK>"}) {
        try {
            auto job = velm::TNServerJob::Create(nullptr, velm::GetXMLRoot(task), 1);
            job->SetResultData(text);
            velm::INServerErrorPtr error;
            if (velm::ExtractJobError(*job, error) && error) {
                error->AssignIgnoreParams(*job, size % 2 == 0);
            }
        } catch (const velm::Exception&) {
        }
    }
    return 0;
}
