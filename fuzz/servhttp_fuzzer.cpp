// A request as the service's listener reads it off the socket: the request line and header
// fields within their bounds, then the body by Content-Length or chunks within the body limit
// and the shared budget. The bytes come through a socket pair, closed after them, so the reader
// runs exactly as on a connection. Every outcome must be a status or the end of the connection,
// a body never larger than the limit, and the budget given back when the connection ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "quillhost/service/ServHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velm::http;
    if (size > 256 * 1024)
        return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(pair[1], SHUT_WR);
    });
    TLimits limits;
    limits.HeadTimeout = std::chrono::milliseconds(200);
    limits.BodyTimeout = std::chrono::milliseconds(200);
    limits.MaxLineBytes = 1024;
    limits.MaxHeadBytes = 8192;
    limits.MaxHeaderCount = 20;
    limits.MaxBodyBytes = 64 * 1024;
    TBodyBudget budget(96 * 1024);
    {
        TConnection connection(pair[0], nullptr, limits, budget);
        THead head;
        int status = connection.ReadHead(head);
        if (status == 0) {
            if (head.Method.empty() || head.Fields.size() > limits.MaxHeaderCount)
                std::abort();
            TBody body;
            status = connection.ReadBody(head, body);
            if (body.size() > limits.MaxBodyBytes || budget.Used() > 96 * 1024)
                std::abort();
        }
        if (status != 0 && status != kGone && (status < 400 || status > 505))
            std::abort();
        ::shutdown(pair[1], SHUT_RD);
    }
    writer.join();
    ::close(pair[1]);
    if (budget.Used() != 0)
        std::abort();
    return 0;
}
