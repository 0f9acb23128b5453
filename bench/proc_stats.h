// /proc readings of a process's CPU time and memory, for the benchmarks
// that measure a running program.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace benchproc {

// CPU time (user + system) of a process, in seconds, from /proc/<pid>/stat
// (clock ticks: 10 ms resolution).
inline double ProcCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is field 14.
  for (int f = 3; f <= 15 && rest >> field; ++f) {
    if (f == 14) utime = std::stoull(field);
    if (f == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Time the hypervisor gave this machine's CPUs to other guests ("steal" in
// /proc/stat), summed over every CPU, in seconds. A benchmark whose rounds
// see steal runs in a slower mode that says nothing about the program.
inline double MachineStealSeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[8] = {};
  if (!(in >> cpu) || cpu != "cpu") return 0;
  for (auto& x : v) in >> x;  // user nice system idle iowait irq softirq steal
  return double(v[7]) / double(sysconf(_SC_CLK_TCK));
}

struct ThreadCpu {
  int tid = 0;
  std::string name;
  double seconds = 0;  // on-CPU time from schedstat (nanosecond resolution)
  int64_t switches = 0;  // voluntary context switches: the thread slept and was woken
};

// On-CPU time of every live thread of a process (/proc/<pid>/task/*/schedstat).
inline std::vector<ThreadCpu> ThreadsCpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    t.tid = std::atoi(e->d_name);
    std::ifstream ss(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    ss >> ns;
    t.seconds = double(ns) / 1e9;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    std::ifstream status(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.switches = std::stoll(line.substr(24));
    }
    out.push_back(t);
  }
  closedir(d);
  return out;
}

inline double SumSeconds(const std::vector<ThreadCpu>& v) {
  double s = 0;
  for (const auto& t : v) s += t.seconds;
  return s;
}

// A "VmRSS"-style field of /proc/<pid>/status, in bytes; -1 when missing.
inline int64_t ProcStatusBytes(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::stoll(line.substr(n + 1)) * 1024;  // "  1234 kB"
    }
  }
  return -1;
}

inline double MiB(int64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace benchproc
