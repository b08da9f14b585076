#include "files/offthread.h"

#include "work/failure.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

void runOffThread(std::function<void(const StopFlag &stop)> work, Progress &progress, OnCancel onCancel)
{
    auto stop = std::make_shared<StopFlag>(false);
    std::packaged_task<void()> task([stop, work = std::move(work)] { work(*stop); });
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    const auto running = [&] { return done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; };
    const auto windDown = [&] {
        *stop = true;
        while (running())
            progress.stepWhileStopping();
    };
    try {
        while (running())
            progress.step();
    } catch (const Cancelled &) {
        if (onCancel == OnCancel::LeaveWork) {
            *stop = true;
            throw;
        }
        windDown();
    } catch (...) {
        windDown();
        throw;
    }
    // The work's own failure, or Cancelled when it stopped in time; work that ended
    // anyway (a save whose file was already in place) is done.
    done.get();
}
