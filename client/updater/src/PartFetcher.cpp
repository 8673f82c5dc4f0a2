#include "client/updater/src/PartFetcher.h"

#include <algorithm>
#include <system_error>

#include "client/common/NXMLUtils.h"
#include "client/serverconn/NServerMain.h"
#include "client/ui/MainThread.h"

namespace velm {

TXMLNode GetFileRequest(const std::string& name, std::int64_t offset, int partSize) {
    const TXMLNode request = NewXMLRoot("CLIENTUPDATE");
    request.SetAttr("action", "get_file");
    request.SetAttr("file_name", name);
    request.SetAttr("max_size", std::to_string(partSize));
    request.SetAttr("offset", std::to_string(offset));
    return request;
}

TPartFetcher::TPartFetcher(TNServer& server, std::vector<TFile> files, int window, int partSize)
    : FServer(server),
      FFiles(std::move(files)),
      FMaxWaiting(std::max(window, 1)),
      FPartSize(partSize),
      FWindow(std::max(window, 1)),
      FStep(partSize) {
    // The window may shrink as soon as the first worker runs: the count is the one asked for.
    try {
        for (int i = 0; i < std::max(window, 1); ++i) {
            FWorkers.emplace_back([this] { Work(); });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: as many in flight as there are workers; without any, the
        // update sends every request itself.
        std::lock_guard lock(FMutex);
        FWindow = std::min(FWindow, static_cast<int>(FWorkers.size()));
    }
}

TPartFetcher::~TPartFetcher() {
    {
        std::lock_guard lock(FMutex);
        FStopping = true;
    }
    FChanged.notify_all();
    for (std::thread& worker : FWorkers) {
        worker.join();
    }
}

template <typename Pred>
void TPartFetcher::DropWhere(Pred drop) {
    for (auto it = FItems.begin(); it != FItems.end();) {
        if (!drop(it->first)) {
            ++it;
        } else if (it->second.State == TState::Sending) {
            it->second.Dropped = true;
            ++it;
        } else {
            it = FItems.erase(it);
        }
    }
}

bool TPartFetcher::NextToSend(TKey& key) {
    if (FInFlight >= FWindow) {
        return false;
    }
    // What the update waits for, or was refused for load, goes first.
    for (auto& [itemKey, item] : FItems) {
        if (item.State == TState::Queued && !item.Dropped) {
            key = itemKey;
            return true;
        }
    }
    auto guess = [&](TKey candidate) {
        if (FItems.count(candidate) != 0) {
            return false;
        }
        FItems[candidate];
        key = candidate;
        return true;
    };
    // Further parts of the file being downloaded, once it is known to go on, no further ahead
    // than the window: the guesses beyond its end are wasted.
    while (FAheadNext >= 0 && FAheadNext < FLastTaken + FWindow * FStep) {
        const TKey candidate{FCurrent, FAheadNext};
        FAheadNext += FStep;
        if (guess(candidate)) {
            return true;
        }
    }
    // The first parts of the files that follow, a window of them at most: they wait until the
    // files before them are done, and must not hold back the guesses for the current file.
    const auto waiting = std::count_if(FItems.begin(), FItems.end(), [&](const auto& entry) {
        return entry.first.first > FCurrent && !entry.second.Dropped;
    });
    while (waiting < FMaxWaiting && FNextFirst < FFiles.size()) {
        const std::size_t file = FNextFirst++;
        if (FFiles[file].Guessed && guess({file, 0})) {
            return true;
        }
    }
    return false;
}

void TPartFetcher::Work() {
    std::unique_lock lock(FMutex);
    for (;;) {
        TKey key;
        FChanged.wait(lock, [&] { return FStopping || NextToSend(key); });
        if (FStopping) {
            return;
        }
        TItem& item = FItems[key];
        item.State = TState::Sending;
        item.WindowAtSend = FWindow;
        ++FInFlight;
        lock.unlock();
        bool busy = false;
        std::string outcome;
        {
            const std::string text = FServer.StampedRequestText(
                GetFileRequest(FFiles[key.first].Name, key.second, FPartSize));
            outcome = FServer.SendAhead(text, busy);
        }
        lock.lock();
        --FInFlight;
        TItem& done = FItems[key];  // items in flight stay in the map
        if (done.Dropped) {
            FItems.erase(key);
        } else if (!busy) {
            done.State = TState::Done;
            done.Outcome = std::move(outcome);
        } else if (done.WindowAtSend > 1) {
            // Fewer at once from now on; this one goes out again in turn.
            FWindow = std::min(FWindow, done.WindowAtSend - 1);
            done.State = TState::Queued;
        } else {
            // Refused even alone: nothing more is sent ahead, the update goes on by itself.
            FWindow = 0;
            done.State = TState::Refused;
        }
        // This worker looks for more itself; the update waits for this answer, or for the end
        // of the sending ahead.
        if (key == FAwaited || FWindow == 0) {
            WakeMainThread();
        }
    }
}

bool TPartFetcher::Ready(const TItem& item) const {
    // Once nothing is sent ahead any more, what is not there already is the update's to send.
    return item.State == TState::Done || item.State == TState::Refused ||
           (item.State == TState::Queued && FWindow == 0);
}

std::optional<std::string> TPartFetcher::Take(std::size_t file, std::int64_t offset) {
    const TKey key{file, offset};
    bool waiting = false;
    bool wanted = false;  // a request is there to send: a worker is woken for it
    {
        std::lock_guard lock(FMutex);
        if (file != FCurrent || FLastTaken < 0) {
            // A new file: whatever was fetched for the files before it is of no use.
            DropWhere([&](const TKey& k) { return k.first < file; });
            FCurrent = file;
            FLastTaken = -1;
            FLastStep = -1;
            FStep = FPartSize;
            FAheadNext = -1;
            FNextFirst = std::max(FNextFirst, file + 1);
        }
        if (offset > FLastTaken && FLastTaken >= 0) {
            // The file goes on. A part of another size than guessed makes the guesses beyond it
            // useless. A short part may just as well be the end of a file that the server
            // finishes with an empty answer: parts are guessed at a smaller size only once two
            // in a row had it.
            const std::int64_t step = offset - FLastTaken;
            if (step != FStep || FItems.count(key) == 0) {
                DropWhere([&](const TKey& k) { return k.first == file && k.second > offset; });
                FAheadNext = -1;
            }
            if (step == FPartSize || step == FLastStep) {
                FStep = step;
                if (FAheadNext < 0) {
                    FAheadNext = offset + FStep;
                }
            }
            FLastStep = step;
        }
        FLastTaken = offset;
        TItem& item = FItems[key];
        item.Dropped = false;
        FAwaited = key;
        waiting = !Ready(item);
        // A worker is woken only for a request to send: an answer that is there already is
        // taken at once, and the room it leaves is offered once, below.
        TKey next;
        wanted = waiting && NextToSend(next);
    }
    if (wanted) {
        FChanged.notify_one();
    }
    if (waiting) {
        WaitOnMainThread([&] {
            std::lock_guard lock(FMutex);
            return Ready(FItems[key]);
        });
    }
    std::optional<std::string> outcome;
    {
        std::lock_guard lock(FMutex);
        auto found = FItems.find(key);
        if (found->second.State == TState::Done) {
            outcome = std::move(found->second.Outcome);
        }
        FItems.erase(found);
        FAwaited = {kNone, 0};
        TKey next;
        wanted = NextToSend(next);  // room for one more guess
    }
    if (wanted) {
        FChanged.notify_one();
    }
    return outcome;
}

}  // namespace velm
