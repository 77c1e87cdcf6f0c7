// The waveform analysis of whole tracks (5 and 60 minutes, as MP3 at 320
// kbps, FLAC and WAV) beside a bare single-threaded FFmpeg decode of the same
// file:
//
//   ffmpeg -nostdin -threads 1 -i FILE -map 0:a:0 -f null -
//
// Every run is a child process, so that its peak RSS is its own. Each case is
// run once to warm the cache, then three times, the analysis and the decode
// alternating; the table gives the medians of wall time, CPU time (user +
// system) and peak RSS, and the median of the analysis' wall time as a
// multiple of the decode's in each pair. Goals, on 8 or more cores: MP3 at most
// 0.9 × the decode's wall time, 60-minute FLAC 1.2 ×, 60-minute WAV 2 × or
// 2.5 s, whichever is larger; every 60-minute analysis peaks at most 150 MB
// above the file's size. A missed goal is reported as MISSED; only a run that
// cannot be made fails the benchmark.
//
//   waveform_bench [--short]    (--short: the 5-minute tracks only)

#include <fcntl.h>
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

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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

}  // namespace

int main(int argc, char** argv) {
  const bool short_only = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  std::string tmpl = (fs::temp_directory_path() / "waveform-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const unsigned cores = std::thread::hardware_concurrency();

  std::printf("waveform analysis vs ffmpeg decode: %u cores, alternating, median of 3 warm runs\n", cores);
  std::printf("%-10s %-5s %10s %10s %9s | %10s %10s %9s | %7s %s\n", "track", "fmt", "wall s", "cpu s",
              "rss MB", "dec wall", "dec cpu", "dec rss", "ratio", "goals");
  int missed = 0;
  for (const int minutes : {5, 60}) {
    if (short_only && minutes != 5) continue;
    const std::string base = (dir / ("track" + std::to_string(minutes))).string();
    // Pink noise under a slow tone sweep: broadband content like music, which
    // the encoders cannot shrink to nothing.
    if (!sh("ffmpeg -nostdin -y -f lavfi -i "
            "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:seed=1:duration=" +
            std::to_string(minutes * 60) +
            " -f lavfi -i \"aevalsrc=0.3*sin(2*PI*(110+50*sin(t/7))*t):s=44100:d=" +
            std::to_string(minutes * 60) +
            "\" -filter_complex \"[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0\" -c:a pcm_s16le " + base +
            ".wav") ||
        !sh("lame --quiet -b 320 " + base + ".wav " + base + ".mp3") ||
        !sh("flac -s -f -o " + base + ".flac " + base + ".wav")) {
      std::fprintf(stderr, "waveform_bench: cannot make the %d-minute tracks (ffmpeg, lame, flac)\n",
                   minutes);
      return 1;
    }
    for (const char* fmt : {"mp3", "flac", "wav"}) {
      const std::string file = base + "." + fmt;
      Sample a, d;
      double ratio = 0;
      if (!measure_pair(
              {WAVEFORM_ANALYZE, file, "--out", "/dev/null"},
              {"ffmpeg", "-nostdin", "-threads", "1", "-i", file, "-map", "0:a:0", "-f", "null", "-"}, a, d,
              ratio)) {
        std::fprintf(stderr, "waveform_bench: a run on %s failed\n", file.c_str());
        return 1;
      }
      const double file_mb = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
      // The speed goals, as ratios to the decode in the same run: MP3 at
      // most 0.9 ×; 60-minute FLAC 1.2 ×; 60-minute WAV 2 × or 2.5 s,
      // whichever is larger. A missed goal is reported, not a failure: the
      // machine may be shared.
      std::string goals;
      const bool mp3 = std::strcmp(fmt, "mp3") == 0;
      const bool flac = std::strcmp(fmt, "flac") == 0;
      const bool speed_goal = mp3 || minutes == 60;
      if (speed_goal) {
        const bool met = mp3 ? ratio <= 0.9 : flac ? ratio <= 1.2 : a.wall_s <= std::max(2.0 * d.wall_s, 2.5);
        if (cores < 8)
          goals += "speed: n/a below 8 cores; ";
        else
          goals += met ? "speed ok; " : (++missed, "speed MISSED; ");
      }
      if (minutes == 60) goals += a.rss_mb <= 150.0 + file_mb ? "memory ok" : (++missed, "memory MISSED");
      std::printf("%-10s %-5s %10.3f %10.3f %9.1f | %10.3f %10.3f %9.1f | %7.2f %s\n",
                  (std::to_string(minutes) + " min").c_str(), fmt, a.wall_s, a.cpu_s, a.rss_mb, d.wall_s,
                  d.cpu_s, d.rss_mb, ratio, goals.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (missed > 0) std::printf("%d goal(s) MISSED\n", missed);
  return 0;
}
