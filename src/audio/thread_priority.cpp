#include "audio/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace duetline {

namespace {

// Low real-time priorities: above every ordinary thread, below the sound server's own (which
// asks for 5 and up through its real-time kit) and the kernel's.
constexpr int kAudioRealtimePriority = 4;
// A nice value well ahead of ordinary programs; threads created by this one inherit it.
constexpr int kCallNice = -10;
constexpr int kAudioNice = -15;

bool raiseNice(int nice) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // Linux keeps nice values per thread: this moves only the calling thread.
    return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

}  // namespace

bool raiseThreadPriority(ThreadPriority priority) {
    if (priority == ThreadPriority::Audio) {
        sched_param param{};
        param.sched_priority = kAudioRealtimePriority;
        // Not inherited by threads this one might start.
        if (::pthread_setschedparam(::pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) ==
            0) {
            return true;
        }
        return raiseNice(kAudioNice);
    }
    return raiseNice(kCallNice);
}

}  // namespace duetline
