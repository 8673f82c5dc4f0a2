// Parts in flight: the get_file requests of an update sent ahead on threads of their own, so
// that the server and the link work on the next parts while the update writes the current one.
//
// The update still takes every answer in its own order, on the main thread, and handles it
// exactly as an answer it asked for itself (INServerTask::ExecSentAhead): logging, error
// handling, writing and the checks stay where they were. The fetcher only guesses what the
// update will ask for next:
// - further parts of the file being downloaded once it is known to go on (an answer that was not
//   "finished"), at offsets one part size apart (the size of the server's parts as seen so far),
//   no more than a window's worth ahead of the part taken last;
// - the first parts of the files that follow, no more than a window's worth of them.
// A guess that proves wrong (a file that ends, parts of another size) is dropped unread. At most
// `window` requests are in flight and about twice as many answers wait, so memory is bounded by
// the window whatever the size of the files. A server that refuses a request for load (HTTP
// 503) gets it again in turn with one request fewer in flight from then on; one refused while
// it was alone in flight is left to the update, which sends it itself as before.
//
// Threads: Take is called on the main thread only; it serves the main thread's calls while it
// waits. The destructor waits for the requests in flight (each is bounded by the connection's
// timeouts) and drops their answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/common/XMLNode.h"

namespace velm {

class TNServer;

// The get_file request for the part of the server's file `name` at `offset`.
TXMLNode GetFileRequest(const std::string& name, std::int64_t offset, int partSize);

class TPartFetcher {
  public:
    // A file the update may download, in the order it takes them; a file that is not `Guessed`
    // (a name the update refuses, a staged file that it may reuse) is asked for only when the
    // update takes a part of it.
    struct TFile {
        std::string Name;
        bool Guessed = true;
    };
    TPartFetcher(TNServer& server, std::vector<TFile> files, int window, int partSize);
    ~TPartFetcher();
    TPartFetcher(const TPartFetcher&) = delete;
    TPartFetcher& operator=(const TPartFetcher&) = delete;

    // The outcome of the request for the part of file `file` (an index into the files) at
    // `offset`, for ExecSentAhead; nothing when the update is to send the request itself.
    // Asking for a later file, or for another offset, drops what was fetched for before.
    std::optional<std::string> Take(std::size_t file, std::int64_t offset);

  private:
    using TKey = std::pair<std::size_t, std::int64_t>;
    enum class TState { Queued, Sending, Done, Refused };
    struct TItem {
        TState State = TState::Queued;
        bool Dropped = false;  // its answer is not wanted any more
        int WindowAtSend = 0;
        std::string Outcome;
    };

    void Work();
    // The next request to send, under the lock; false when there is none for now. A guess it
    // makes is queued at once: a worker that looks next sends it.
    bool NextToSend(TKey& key);
    // Whether Take has the outcome of the item (or is to send its request itself), under the lock.
    bool Ready(const TItem& item) const;
    // Forgets the items for which `drop` holds; one in flight is forgotten when it returns.
    template <typename Pred>
    void DropWhere(Pred drop);

    TNServer& FServer;
    const std::vector<TFile> FFiles;
    const int FMaxWaiting;
    const int FPartSize;

    std::mutex FMutex;
    std::condition_variable FChanged;
    std::map<TKey, TItem> FItems;  // guarded by FMutex
    int FWindow = 1;               // guarded by FMutex
    int FInFlight = 0;             // guarded by FMutex
    std::size_t FCurrent = 0;      // the file being taken; guarded by FMutex
    std::int64_t FLastTaken = -1;  // its offset taken last; guarded by FMutex
    std::int64_t FAheadNext = -1;  // its next offset to guess, -1 before it is known to go on
    std::int64_t FStep = 0;        // the size of its parts as guessed; guarded by FMutex
    std::int64_t FLastStep = -1;   // the size of its part taken last; guarded by FMutex
    std::size_t FNextFirst = 0;    // the next file whose first part is to be guessed
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    TKey FAwaited{kNone, 0};  // what Take waits for; guarded by FMutex
    bool FStopping = false;   // guarded by FMutex
    std::vector<std::thread> FWorkers;
};

}  // namespace velm
