// The waveform analysis of whole tracks (5 and 60 minutes, as MP3 at 320
// kbps, FLAC and WAV) beside a bare single-threaded FFmpeg decode of the same
// file, in the same run:
//
//   ffmpeg -nostdin -threads 1 -i FILE -map 0:a:0 -f null -
//
// Every run is a child process, so that its peak RSS is its own. The process
// and its children are held to the first eight cores it may use (the goals are
// for an 8-core machine; a larger one shared with others would flatter the
// analysis), and the load average is printed beside the figures. The tracks
// are made once and kept in WAVEFORM_INPUTS. Each case is run once to warm the
// cache, then three times, the analysis and the decode alternating; the table
// gives the medians of wall time, CPU time (user + system) and peak RSS, the
// analysis' peak RSS beyond the file (which it maps), and the median of the
// analysis' wall time as a multiple of the decode's in each pair. Before the
// table, one line says how much of its cores the machine gives at once (the
// analysis' transform on one core alone, then on every held core at once).
// Goals on 8
// cores, for the 60-minute tracks: MP3 and FLAC at most 0.3 × the decode's
// wall time, WAV 0.5 ×; every analysis peaks at most 150 MB above the file's
// size. A missed goal is reported as MISSED; only a run that cannot be made
// fails the benchmark.
//
//   waveform_bench [--short] [--only mp3|flac|wav] [--cores N]
//     [--analyze PROGRAM]
//   --short: the 5-minute tracks only; --cores: hold to N cores (8);
//   --analyze: another build's waveform-analyze, to compare builds

#include <fcntl.h>
#include <fftw3.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double wall_s = 0;
  double cpu_s = 0;
  double rss_mb = 0;
};

// Runs argv as a child with its output discarded; its wall time, CPU time
// and peak RSS; false when it cannot start or fails.
bool run_child(const std::vector<std::string>& args, Sample& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  const auto end = std::chrono::steady_clock::now();
  out.wall_s = std::chrono::duration<double>(end - start).count();
  out.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  out.rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool sh(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

Sample median(std::vector<Sample> v) {
  auto pick = [&](auto field) {
    std::sort(v.begin(), v.end(), [&](const Sample& a, const Sample& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  return {pick(&Sample::wall_s), pick(&Sample::cpu_s), pick(&Sample::rss_mb)};
}

// The analysis and the decode of one file, alternating so that both see
// the same machine: one warm-up run each, then three pairs. The medians of
// each side, and the median of the three pairs' wall-time ratios.
bool measure_pair(const std::vector<std::string>& analysis, const std::vector<std::string>& decode, Sample& a,
                  Sample& d, double& ratio) {
  Sample s, t;
  if (!run_child(analysis, s) || !run_child(decode, t)) return false;  // warm-up
  std::vector<Sample> as, ds;
  std::vector<double> ratios;
  for (int i = 0; i < 3; ++i) {
    if (!run_child(analysis, s) || !run_child(decode, t)) return false;
    as.push_back(s);
    ds.push_back(t);
    ratios.push_back(s.wall_s / t.wall_s);
  }
  a = median(as);
  d = median(ds);
  std::sort(ratios.begin(), ratios.end());
  ratio = ratios[1];
  return true;
}

// Holds this process (and so every child) to the first `count` cores of its
// mask; the cores taken, as "0-7" and their number.
std::string pin_to_cores(unsigned count, unsigned& taken) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  taken = 0;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return "?";
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    CPU_SET(cpu, &pinned);
    ++taken;
    if (!list.empty()) list += ",";
    list += std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) taken = static_cast<unsigned>(CPU_COUNT(&mask));
  return list;
}

std::string load_average() {
  double l[3] = {};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// The tracks of `minutes` as base.wav, .mp3 and .flac, made unless already
// there (each made under a temporary name, so that a run cut short leaves
// none half-written). Pink noise under a slow tone sweep: broadband content
// like music, which the encoders cannot shrink to nothing.
bool make_tracks(const std::string& base, int minutes) {
  const std::string secs = std::to_string(minutes * 60);
  auto made = [](const std::string& file, const std::string& command) {
    if (fs::exists(file)) return true;
    if (!sh(command + " && mv " + file + ".part " + file)) return false;
    return fs::exists(file);
  };
  return made(base + ".wav",
              "ffmpeg -nostdin -y -f lavfi -i "
              "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:seed=1:duration=" +
                  secs + " -f lavfi -i \"aevalsrc=0.3*sin(2*PI*(110+50*sin(t/7))*t):s=44100:d=" + secs +
                  "\" -filter_complex \"[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0\" -c:a pcm_s16le -f wav " +
                  base + ".wav.part") &&
         made(base + ".mp3", "lame --quiet -b 320 " + base + ".wav " + base + ".mp3.part") &&
         made(base + ".flac", "flac -s -f -o " + base + ".flac.part " + base + ".wav");
}

// What the held cores give at once: the analysis' own transform (a group of
// four 1024-point real-input transforms) run on one thread alone, then on one
// thread per core at once, each for `seconds`. On a machine whose cores are
// shared (a virtual machine's, on its host), each runs slower at once than
// alone, and the analysis with them; the ratios are read against this.
struct Throughput {
  double alone_us = 0;     // one transform, one thread alone
  double together_us = 0;  // one transform, the mean over `cores` threads at once
  double cores_worth = 0;  // the threads' summed rate over the lone thread's
};

Throughput measure_throughput(unsigned cores, double seconds) {
  constexpr int kSize = 1024, kGroup = 4, kBins = kSize / 2 + 1;
  struct Buffers {
    double* in = fftw_alloc_real(kSize * kGroup);
    fftw_complex* out = fftw_alloc_complex(kBins * kGroup);
    Buffers() {
      for (int i = 0; i < kSize * kGroup; ++i) in[i] = static_cast<double>(i % 97) / 97.0 - 0.5;
    }
    ~Buffers() {
      fftw_free(in);
      fftw_free(out);
    }
  };
  std::vector<Buffers> buffers(cores);
  int n = kSize;
  const fftw_plan plan = fftw_plan_many_dft_r2c(1, &n, kGroup, buffers[0].in, nullptr, 1, kSize,
                                                buffers[0].out, nullptr, 1, kBins, FFTW_ESTIMATE);
  // Transforms a second on `count` threads at once, each thread's.
  auto run = [&](unsigned count) {
    std::vector<double> rates(count);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < count; ++t) {
      threads.emplace_back([&, t] {
        const auto start = std::chrono::steady_clock::now();
        long done = 0;
        double elapsed = 0;
        do {
          for (int i = 0; i < 256; ++i) fftw_execute_dft_r2c(plan, buffers[t].in, buffers[t].out);
          done += 256 * kGroup;
          elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < seconds);
        rates[t] = static_cast<double>(done) / elapsed;
      });
    }
    for (auto& th : threads) th.join();
    return rates;
  };
  Throughput r;
  const double alone = run(1)[0];
  const std::vector<double> together = run(cores);
  double sum = 0;
  for (const double rate : together) sum += rate;
  fftw_destroy_plan(plan);
  r.alone_us = 1e6 / alone;
  r.together_us = 1e6 / (sum / static_cast<double>(cores));
  r.cores_worth = sum / alone;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool short_only = false;
  std::string only;
  unsigned want_cores = 8;
  std::string analyze = WAVEFORM_ANALYZE;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0)
      short_only = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (std::strcmp(argv[i], "--analyze") == 0 && i + 1 < argc)
      analyze = argv[++i];
    else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc)
      want_cores = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
  }
  const fs::path dir = WAVEFORM_INPUTS;
  std::error_code ec;
  fs::create_directories(dir, ec);
  unsigned cores = 0;
  const std::string pinned = pin_to_cores(want_cores, cores);

  std::printf(
      "waveform analysis vs ffmpeg -threads 1 decode: %u cores (%s), load %s, alternating, median of 3 "
      "warm runs\n",
      cores, pinned.c_str(), load_average().c_str());
  const Throughput machine = measure_throughput(cores, 0.5);
  std::printf(
      "machine: a 1024-point transform takes %.2f us on one core alone and %.2f us on each of %u cores at "
      "once: the %u cores give %.1f cores' worth\n",
      machine.alone_us, machine.together_us, cores, cores, machine.cores_worth);
  std::printf("%-10s %-5s %10s %10s %9s %9s | %10s %10s %9s | %7s %s\n", "track", "fmt", "wall s", "cpu s",
              "rss MB", "beyond MB", "dec wall", "dec cpu", "dec rss", "ratio", "goals");
  int missed = 0;
  for (const int minutes : {5, 60}) {
    if (short_only && minutes != 5) continue;
    const std::string base = (dir / ("track" + std::to_string(minutes))).string();
    if (!make_tracks(base, minutes)) {
      std::fprintf(stderr, "waveform_bench: cannot make the %d-minute tracks (ffmpeg, lame, flac)\n",
                   minutes);
      return 1;
    }
    for (const char* fmt : {"mp3", "flac", "wav"}) {
      if (!only.empty() && only != fmt) continue;
      const std::string file = base + "." + fmt;
      Sample a, d;
      double ratio = 0;
      if (!measure_pair(
              {analyze, file, "--out", "/dev/null"},
              {"ffmpeg", "-nostdin", "-threads", "1", "-i", file, "-map", "0:a:0", "-f", "null", "-"}, a, d,
              ratio)) {
        std::fprintf(stderr, "waveform_bench: a run on %s failed\n", file.c_str());
        return 1;
      }
      const double file_mb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
      const double beyond_mb = a.rss_mb - file_mb;
      // The goals, as ratios to the decode in the same run. A missed goal is
      // reported, not a failure: the machine may be shared.
      std::string goals;
      if (minutes == 60) {
        const double goal = std::strcmp(fmt, "wav") == 0 ? 0.5 : 0.3;
        char text[64];
        if (cores < 8)
          std::snprintf(text, sizeof text, "speed (%.1f): n/a below 8 cores; ", goal);
        else
          std::snprintf(text, sizeof text, "speed (%.1f) %s; ", goal,
                        ratio <= goal ? "ok" : (++missed, "MISSED"));
        goals += text;
        goals += beyond_mb <= 150.0 ? "memory ok" : (++missed, "memory MISSED");
      }
      std::printf("%-10s %-5s %10.3f %10.3f %9.1f %9.1f | %10.3f %10.3f %9.1f | %7.2f %s\n",
                  (std::to_string(minutes) + " min").c_str(), fmt, a.wall_s, a.cpu_s, a.rss_mb, beyond_mb,
                  d.wall_s, d.cpu_s, d.rss_mb, ratio, goals.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("load after: %s\n", load_average().c_str());
  if (missed > 0) std::printf("%d goal(s) MISSED\n", missed);
  return 0;
}
