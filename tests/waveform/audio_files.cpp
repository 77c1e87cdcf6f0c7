/*
 * Makes audio for tests, as bytes in memory and as files in one scratch folder shared by the whole
 * process. The functions that make files derive a path in that folder, return it at once if the
 * file exists, and otherwise run a shell command to create it. The folder thus doubles as the
 * cache, and file names are its only keys. A failed command is recorded as a test failure, yet the
 * path is still returned.
 */
#include "audio_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "rt/bytes.h"

namespace waveform_test {

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wfa-audio-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch s;
  return s.dir;
}

void run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  // ASSERT_EQ returns from this function only; the caller carries on.
  ASSERT_EQ(rc, 0) << command;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> float_wav(const std::vector<float>& interleaved, unsigned channels,
                                    std::uint32_t rate) {
  const auto data_size = static_cast<std::uint32_t>(interleaved.size() * 4);
  rt::ByteWriter w;
  // The RIFF size leaves out its own 8-byte header: 6000 samples give 24000 data bytes and a size
  // of 24038.
  w.text("RIFF").le32(4 + 8 + 18 + 8 + data_size).text("WAVE");
  // WAVE_FORMAT_IEEE_FLOAT (3), with the 2-byte extension size of 0.
  w.text("fmt ")
      .le32(18)
      .le16(3)
      .le16(static_cast<std::uint16_t>(channels))
      .le32(rate)
      .le32(rate * channels * 4);
  w.le16(static_cast<std::uint16_t>(channels * 4)).le16(32).le16(0);
  w.text("data").le32(data_size);
  for (float f : interleaved) {
    std::uint32_t bits;
    // Copies the bit pattern unchanged, so each sample reaches the file exactly.
    std::memcpy(&bits, &f, 4);
    w.le32(bits);
  }
  return w.take();
}

std::filesystem::path encode(const std::filesystem::path& src, const std::string& format) {
  // Only the stem and format count: a.wav as flac becomes a.flac, and sources sharing a stem share
  // the result.
  const auto out = scratch_dir() / (src.stem().string() + "." + format);
  if (std::filesystem::exists(out)) return out;
  const std::string ff = "ffmpeg -nostdin -loglevel error -y -i " + quoted(src) + " ";
  if (format == "wav") {
    run("cp " + quoted(src) + " " + quoted(out));
  } else if (format == "flac") {
    run("flac -s -f -o " + quoted(out) + " " + quoted(src));
  } else if (format == "aiff") {
    run("sox " + quoted(src) + " " + quoted(out));
  } else if (format == "mp3") {
    run("lame --quiet -b 320 --add-id3v2 --tt 'Test Title' --ta 'Test Artist' " + quoted(src) + " " +
        quoted(out));
  } else if (format == "m4a") {
    run(ff + "-c:a aac -b:a 256k " + quoted(out));
  } else if (format == "aac") {
    run(ff + "-c:a aac -b:a 256k -f adts " + quoted(out));
  } else if (format == "ogg") {
    run(ff + "-c:a libvorbis -q:a 8 " + quoted(out));
  } else if (format == "webm") {
    run(ff + "-c:a libvorbis -q:a 8 " + quoted(out));
  } else {
    ADD_FAILURE() << "unknown format " << format;
  }
  return out;
}

std::filesystem::path sox_signal(const std::string& name, const std::string& synth, std::uint32_t rate,
                                 double seconds, double volume) {
  const auto out = scratch_dir() / (name + ".wav");
  if (!std::filesystem::exists(out)) {
    // synth stays unquoted so that "sine 1000" reaches sox as two arguments.
    run("sox -n -r " + std::to_string(rate) + " -c 1 -b 16 " + quoted(out) + " synth " +
        std::to_string(seconds) + " " + synth + " vol " + std::to_string(volume));
  }
  return out;
}

}  // namespace waveform_test
