#include "engine/voip/voip_clock.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace zorvi::engine {
namespace {

constexpr int64_t kSliceUs = 10000;

int64_t RealtimeNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t VoipNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void UseFineTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

bool RaisePacingPriority() {
  sched_param param{};
  param.sched_priority = 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void RestorePacingPriority() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

bool SleepUntilUs(int64_t due_us, const std::atomic<int32_t>* terminate) {
  for (;;) {
    if (terminate != nullptr && terminate->load(std::memory_order_acquire) != 0) return false;
    const int64_t now = VoipNowUs();
    if (now >= due_us) return true;
    const int64_t wait = std::min(due_us - now, kSliceUs);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
  }
}

void PrepareStreamSocket(EngineSocket* socket, int receive_buffer_bytes) {
  SocketSetBlocking(socket, 1);
  const int on = 1;
  setsockopt(socket->socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  if (receive_buffer_bytes > 0) {
    setsockopt(socket->socket, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
               sizeof(receive_buffer_bytes));
  }
}

bool WaitForDatagram(const EngineSocket& socket, int timeout_ms) {
  pollfd p{socket.socket, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

int ReceiveStamped(EngineSocket* socket, void* buffer, size_t size, int64_t* arrival_us) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(socket->socket, &msg, MSG_DONTWAIT);
  if (n < 0) return -1;
  const int64_t steady = VoipNowUs();
  *arrival_us = steady;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
    // The stamp is on the real-time clock: carry its age over to the steady clock. An age that
    // makes no sense (a clock step) leaves the time of reading.
    const int64_t age =
        RealtimeNowUs() - (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
    if (age >= 0 && age < 10000000) *arrival_us = steady - age;
  }
  return static_cast<int>(std::min<ssize_t>(n, static_cast<ssize_t>(size)));
}

bool SendDatagram(EngineSocket* socket, const void* data, size_t length) {
  const ssize_t sent =
      sendto(socket->socket, data, length, MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&socket->peer), sizeof(socket->peer));
  return sent == static_cast<ssize_t>(length);
}

}  // namespace zorvi::engine
