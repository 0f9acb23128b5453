// Scripted failures, delays and the record of received commands.
#include "tests/support/vexno_server_impl.h"

namespace vexno_test {

// Keeps the scripted failures and delays that a test sets, along with counts and a log of received
// commands, all shared under obs_mu. Dispatch calls Observe for each command it can name and later
// TakeFailure, which uses up the first failure that is due.
std::optional<FailSpec> Server::Impl::TakeFailure(const std::string& lname, const std::string& ns) {
  scrivel::MutexLock l(obs_mu);
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (Lower(it->command) != lname) continue;
    if (!it->ns.empty() && it->ns != ns) continue;
    // With after 2, two matching commands pass and the third fails. The search goes on, so one
    // command can count down several entries.
    if (it->after > 0) {
      --it->after;
      continue;
    }
    FailSpec f = *it;
    // The entry was copied first because erasing destroys it. A negative times never runs out and
    // lasts until ClearFailures.
    if (it->times > 0 && --it->times == 0) failures.erase(it);
    return f;
  }
  return std::nullopt;
}

void Server::Impl::Observe(const Request& req) {
  scrivel::MutexLock l(obs_mu);
  ++counts[req.lname];
  // Handshakes are counted but not logged.
  if (req.lname == "ismaster" || req.lname == "hello") return;
  ReceivedCommand rc;
  rc.member = req.member->index;
  rc.name = req.name;
  rc.db = req.db;
  if (req.sequences.empty()) {
    rc.body = req.body.Bytes();
  } else {
    // Document sequences are folded back into the body as arrays, so the log shows one whole
    // command. The heap copy must be destroyed.
    bson_t b;
    bson_init_static(&b, req.body.data, req.body.len);
    bson_t* copy = bson_copy(&b);
    for (const auto& [k, docs] : req.sequences) {
      bson_t arr;
      bson_append_array_begin(copy, k.c_str(), int(k.size()), &arr);
      int i = 0;
      for (const auto& d : docs) AppendRaw(&arr, std::to_string(i++), d);
      bson_append_array_end(copy, &arr);
    }
    rc.body = internal::ToBytes(copy);
    bson_destroy(copy);
  }
  recent.push_back(std::move(rc));
  while (recent.size() > 1000) recent.pop_front();
}

void Server::FailNext(const FailSpec& spec) {
  scrivel::MutexLock l(impl_->obs_mu);
  FailSpec s = spec;
  if (s.code == 0) s.code = 1;
  // Zero times must be dropped here, since TakeFailure would never use such an entry up.
  if (s.times == 0) return;
  impl_->failures.push_back(s);
}

void Server::FailNext(const std::string& command, int code, const std::string& errmsg) {
  FailSpec s;
  s.command = command;
  s.code = code;
  s.errmsg = errmsg;
  FailNext(s);
}

void Server::ClearFailures() {
  scrivel::MutexLock l(impl_->obs_mu);
  impl_->failures.clear();
}

// A delay of zero or less removes the entry.
void Server::DelayCommand(const std::string& command, std::chrono::milliseconds delay) {
  scrivel::MutexLock l(impl_->obs_mu);
  if (delay.count() <= 0) impl_->delays.erase(Lower(command));
  else impl_->delays[Lower(command)] = delay;
}

int64_t Server::CommandCount(const std::string& command) const {
  scrivel::MutexLock l(impl_->obs_mu);
  auto it = impl_->counts.find(Lower(command));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Server::CommandCounts() const {
  scrivel::MutexLock l(impl_->obs_mu);
  return impl_->counts;
}

std::vector<ReceivedCommand> Server::RecentCommands() const {
  scrivel::MutexLock l(impl_->obs_mu);
  return {impl_->recent.begin(), impl_->recent.end()};
}

// Scripted failures and delays stay in force.
void Server::ResetObservations() {
  scrivel::MutexLock l(impl_->obs_mu);
  impl_->counts.clear();
  impl_->recent.clear();
}

}  // namespace vexno_test
