/*
 * The listener's router callback only queues each incoming message under the mutex and wakes the
 * replay thread. That thread takes messages one at a time, records them and sends the scripted
 * replies. The constructor starts the thread only once the listener is active. The destructor sets
 * stop_, wakes and joins the thread, then stops the listener.
 */
#include "page/cli/scripted_agent.h"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "page/page_message.h"

namespace zorvi::pagecli::testing {
namespace {

constexpr int kStartLimitMs = 5000;

}  // namespace

ScriptedAgent::ScriptedAgent(ScriptedAgentOptions options)
    : options_(std::move(options)),
      server_(0, options_.secure, "127.0.0.1", [this](int connection_id, std::string_view text) {
        MutexLock lock(&mutex_);
        inbox_.emplace_back(connection_id, std::string(text));
        wake_.NotifyOne();
      }) {
  // On failure the constructor throws before replay_ is started, so there is no thread to join.
  if (!server_.WaitUntilActive(kStartLimitMs)) {
    throw std::runtime_error("the fake agent's listener did not start: " + server_.status_text());
  }
  replay_ = std::thread([this] { Replay(); });
}

ScriptedAgent::~ScriptedAgent() {
  {
    MutexLock lock(&mutex_);
    stop_ = true;
  }
  wake_.NotifyOne();
  replay_.join();
  server_.Stop();
}

std::string ScriptedAgent::url() const {
  return std::string(options_.secure ? "wss" : "ws") +
         "://127.0.0.1:" + std::to_string(server_.bound_port());
}

std::vector<std::string> ScriptedAgent::received() const {
  MutexLock lock(&mutex_);
  return received_;
}

void ScriptedAgent::Replay() {
  for (;;) {
    std::pair<int, std::string> routed;
    {
      MutexLock lock(&mutex_);
      // stop_ is checked before the inbox, so messages still queued at shutdown are dropped
      // unanswered.
      wake_.Wait(&mutex_, [this]() REQUIRES(mutex_) { return stop_ || !inbox_.empty(); });
      if (stop_) return;
      routed = std::move(inbox_.front());
      inbox_.pop_front();
    }
    const auto& [connection_id, message] = routed;
    {
      // The message is recorded before it is answered, so received() already lists it by the time
      // any reply goes out.
      MutexLock lock(&mutex_);
      received_.push_back(message);
    }
    Answer(connection_id, message);
  }
}

void ScriptedAgent::Answer(int connection_id, const std::string& message) {
  const std::optional<page::PageMessage> m = page::ParsePageMessage(message, page::kPageMarker);
  if (!m) return;
  const std::vector<std::string>* replies = nullptr;
  // Messages that do not parse, and types or codes other than these three, get no reply.
  if (m->header.type == 9 && m->header.code == 249) replies = &options_.version_replies;
  if (m->header.type == 9 && m->header.code == 550) replies = &options_.proceed_replies;
  if (m->header.type == 12) replies = &options_.script;
  if (replies == nullptr) return;
  for (const std::string& reply : *replies) {
    // kDrop stops the whole listener and ends this answer; the entries after it are never sent.
    if (reply == kDrop) {
      server_.Stop();
      return;
    }
    server_.DeliverMessage(connection_id, reply);
  }
}

}  // namespace zorvi::pagecli::testing
