/*
 * Serves files from a VirtualTree over a framed request protocol and misbehaves on demand. Each
 * connection polls its socket, gathers bytes in a buffer, takes one unframed announcement and then
 * handles length-prefixed frames, noting requests in an FtRecord that tests can wait on. A client
 * first asks for a transfer id, which stores the file's bytes under that id, and then asks for
 * chunks by that id; the fault set for the path decides how both answers go wrong. Delayed and
 * repeated messages are kept as pending state with a due time, which the same loop checks between
 * reads, so no further thread is needed.
 */
#include "stagelinq-sim/sl_filetransfer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <tuple>

#include "stagelinq-sim/sl_io.h"

namespace slsim {

namespace {

constexpr std::uint32_t kSourcesRequest = 2002;
constexpr std::uint32_t kTransferIdRequest = 2004;
constexpr std::uint32_t kChunkRequest = 2005;
constexpr std::uint32_t kTransferComplete = 2006;
constexpr std::uint32_t kSourcesResponse = 3;
constexpr std::uint32_t kTransferIdResponse = 4;
constexpr std::uint32_t kChunkResponse = 5;
constexpr std::uint32_t kDisconnectResponse = 9;
// Bounds what a peer's length field can make the connection buffer: a longer frame ends it, a
// longer announced name is discarded.
constexpr std::size_t kMaxFrame = 1'000'000;
constexpr std::size_t kMidFrameBytes = 10;  // of a chunk frame, when it stalls inside one

using io::get_u32;
using io::put_u16;
using io::put_u32;
using io::send_all;

// Twelve bytes, with the message id at offset 8, the same place handle() reads it from in a
// request.
Bytes ft_header(std::uint32_t id) {
  Bytes b = {'f', 'l', 't', 'x'};
  put_u32(b, 0);
  put_u32(b, id);
  return b;
}

// Writes one to four bytes by the size of the code point: U+20AC becomes E2 82 AC. Surrogates have
// to be replaced before the call, as from_utf16be does.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16BE code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16be(const std::uint8_t* p, std::size_t bytes) {
  std::string out;
  // An odd byte at the end is ignored.
  const std::size_t units = bytes / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = (char32_t{p[2 * i]} << 8) | p[2 * i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const char32_t lo = (char32_t{p[2 * i + 2]} << 8) | p[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The extra step of i then skips the low half, which would otherwise be read
        // again as unpaired.
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    put_utf8(out, u >= 0xD800 && u < 0xE000 ? char32_t{0xFFFD} : u);
  }
  return out;
}

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 110 means 2 bytes, 1110 means 3 and 11110 means 4.
    // A stray continuation byte gets 0 and is replaced below, as is a sequence cut off by the end
    // of the text.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      ok = ok && (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(ok && c <= 0x10FFFF ? c : 0xFFFD);
    // After a bad continuation only the lead byte is consumed, so a valid character behind it
    // survives: E2 28 A1 yields U+FFFD, an opening bracket and U+FFFD.
    i += ok ? len : 1;
  }
  return out;
}

// Shared by all connections of one service, so the count of answered source requests runs on
// across reconnects.
struct ServiceState {
  std::shared_ptr<VirtualTree> tree;
  FileTransferOptions options;
  std::atomic<std::size_t> sources_answered{0};
};

// Holds the bytes as they were when the id was given out; replacing the file in the tree later
// does not alter a transfer under way.
struct Transfer {
  std::string path;
  std::shared_ptr<const Bytes> bytes;
};

// One accepted connection, served on the device's worker thread.
class Connection {
 public:
  // Dereferences the record and the control, so both must be set in the options;
  // filetransfer_service fills in whichever is missing.
  Connection(int fd, const std::atomic<bool>& stop, ServiceState& state)
      : fd_(fd),
        stop_(stop),
        state_(state),
        record_(*state.options.record),
        control_(*state.options.control) {
    number_ = record_.next_connection();
    // Remembered so that run() can tell when the control's generation moves on, which ends this
    // connection.
    generation_ = control_.generation();
  }

  // Due messages go out first, then buffered input is used up, and only then does fill() wait for
  // more. As that wait lasts at most 20 ms, an idle connection still notices due times, a stop and
  // a new generation promptly.
  void run() {
    while (!stop_) {
      if (late_ && std::chrono::steady_clock::now() >= late_->due) send_late_chunks();
      if (drip_ && std::chrono::steady_clock::now() >= drip_->due) send_drip();
      if (repeat_ && std::chrono::steady_clock::now() >= repeat_->due) send_repeat();
      // Checked before the next frame is parsed, so requests already buffered behind one that
      // closed the connection are neither recorded nor answered.
      if (control_.generation() != generation_ || closed_) return;
      if (!announced_) {
        if (take_announcement()) continue;
      } else if (in_.size() >= 4) {
        const std::size_t len = get_u32(in_, 0);
        if (len > kMaxFrame) return;
        // A frame that is still incomplete stays in the buffer and falls through to fill().
        if (in_.size() >= 4 + len) {
          const Bytes payload(in_.begin() + 4, in_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
          in_.erase(in_.begin(), in_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
          handle(payload);
          continue;
        }
      }
      if (!fill()) return;
    }
  }

 private:
  // The unframed service announcement: u32 0, 16-byte token, the service
  // name as a network string, u16 port.
  bool take_announcement() {
    // 24 bytes reach to the end of the name's length field: 4 + 16 + 4. A name of 12 UTF-16 units
    // takes 24 bytes more, and with the port the announcement is 50 bytes. False means that
    // nothing was consumed as an announcement and more input is needed.
    if (in_.size() < 24) return false;
    const std::size_t len = get_u32(in_, 20);
    if (len > kMaxFrame) {
      in_.clear();  // nothing sane follows; read on until the peer leaves
      return false;
    }
    if (in_.size() < 24 + len + 2) return false;
    FtRequest r;
    r.kind = FtRequest::Kind::Announcement;
    r.text = from_utf16be(in_.data() + 24, len);
    add(std::move(r));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(24 + len + 2));
    announced_ = true;
    return true;
  }

  // True means carry on, even when nothing arrived within the timeout; false means the peer has
  // closed or the socket failed, and run() ends.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    if (ready < 0) return false;
    if (ready == 0) return true;
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.insert(in_.end(), buf, buf + n);
    return true;
  }

  void add(FtRequest r) {
    r.connection = number_;
    record_.add(std::move(r));
  }

  void send(const Bytes& payload) {
    // Once silent, messages are dropped while requests are still read and recorded. After one
    // failed write, later ones are not attempted.
    if (!silent_) alive_ = alive_ && send_all(fd_, io::frame(payload));
  }

  // Records a request before acting on it, so a test that waits on the record may wake before the
  // answer is out. Malformed or unknown messages are recorded too, with the default kind, and get
  // no answer.
  void handle(const Bytes& m) {
    FtRequest r;
    if (m.size() < 12 || !std::equal(m.begin(), m.begin() + 4, "fltx")) {
      add(std::move(r));
      return;
    }
    r.message_id = get_u32(m, 8);
    switch (r.message_id) {
      case kSourcesRequest: {
        r.kind = FtRequest::Kind::Sources;
        add(std::move(r));
        // The count before the increment is compared: with empty_source_answers at 2, requests 0
        // and 1 get an empty list and the third gets the names.
        const bool empty = state_.sources_answered++ < state_.options.empty_source_answers;
        const auto names = control_.sources().value_or(state_.options.sources);
        send(ft_sources_message(empty ? std::vector<std::string>{} : names));
        return;
      }
      case kTransferIdRequest: {
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (m.size() < 16 || m.size() - 16 < get_u32(m, 12)) break;
        r.kind = FtRequest::Kind::TransferId;
        r.text = from_utf16be(m.data() + 16, get_u32(m, 12));
        const std::string path = r.text;
        add(std::move(r));
        answer_transfer_id(path);
        return;
      }
      case kChunkRequest: {
        // The last field read ends at byte 36. The words at offsets 12, 20 and 28 are not looked
        // at.
        if (m.size() < 36) break;
        r.kind = FtRequest::Kind::Chunks;
        r.txid = get_u32(m, 16);
        r.first = get_u32(m, 24);
        r.last = get_u32(m, 32);
        // Copied out because the request is moved into the record before the chunks are sent.
        const auto [txid, first, last] = std::tuple(r.txid, r.first, r.last);
        add(std::move(r));
        send_chunks(txid, first, last);
        return;
      }
      case kTransferComplete:
        r.kind = FtRequest::Kind::Complete;
        break;
      default:
        break;
    }
    add(std::move(r));
  }

  // An entry for the path wins over the setting for every file, so an entry of None exempts one
  // file from a general fault.
  FtFault fault_of(const std::string& path) const {
    const auto it = state_.options.faults.find(path);
    if (it != state_.options.faults.end()) return it->second;
    return state_.options.every_file.value_or(FtFault::None);
  }

  void answer_transfer_id(const std::string& path) {
    // A repeat still pending goes out ahead of the new answer, so the client meets the old
    // transfer id while waiting for the next one.
    send_repeat();
    if (fault_of(path) == FtFault::Refuse) {
      send(ft_disconnect_message());
      return;
    }
    if (fault_of(path) == FtFault::DropOnRequest) {
      closed_ = true;
      return;
    }
    if (fault_of(path) == FtFault::TimecodeForever) {
      Bytes timecode = {'f', 'l', 't', 'x'};
      put_u32(timecode, 0x1234);
      send(timecode);
      // No id is given out and no transfer is stored; this message repeats until the connection
      // ends or a later request sets another drip.
      drip_ = Drip{{timecode},
                   state_.options.resend_every,
                   std::chrono::steady_clock::now() + state_.options.resend_every,
                   true};
      return;
    }
    auto bytes = state_.tree->get(path);
    // Size stays 0 for a path not found, an empty file or one too big for 32 bits. The client is
    // still answered, but no transfer is stored, so chunk requests for that id get no reply.
    std::uint32_t size = 0;
    if (bytes && (*bytes)->size() <= std::numeric_limits<std::uint32_t>::max())
      size = static_cast<std::uint32_t>((*bytes)->size());
    if (bytes && fault_of(path) == FtFault::HugeLastChunk) size = state_.options.huge_size;
    // SameTransferId reuses id 1, so each new file replaces the one stored there before.
    const std::uint32_t txid = fault_of(path) == FtFault::SameTransferId ? 1 : next_txid_++;
    if (size > 0) transfers_[txid] = Transfer{path, *bytes};
    std::uint32_t announced = txid;
    // The transfer stays stored under its real id; only the announced one is wrong. If the first
    // file got 1, the second is stored as 2 but announced as 1, and asking for chunks of 1 brings
    // the first file's bytes. With no earlier transfer the right id is announced.
    if (fault_of(path) == FtFault::WrongTransferId && previous_txid_) announced = *previous_txid_;
    if (size > 0) previous_txid_ = txid;
    const Bytes answer = ft_transfer_id_message(size, announced);
    send(answer);
    if (fault_of(path) == FtFault::RepeatTransferId)
      repeat_ = Repeat{answer, std::chrono::steady_clock::now() + state_.options.repeat_after};
    // Sent after the answer so that chunks of the abandoned transfer land in the middle of the new
    // one.
    send_late_chunks();
  }

  void send_repeat() {
    if (!repeat_) return;
    send(repeat_->message);
    repeat_.reset();
  }

  // Chunk `index` announcing its full length; with `half`, carrying only half of its bytes.
  static Bytes chunk(const Bytes& file, std::size_t index, bool half = false) {
    // The index must lie inside the file, or the subtraction below would wrap; callers take it
    // from the clipped list built in send_chunks.
    const std::size_t offset = index * kFtChunk;
    const std::size_t len = std::min<std::size_t>(kFtChunk, file.size() - offset);
    return ft_chunk_message(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(len),
                            file.data() + offset, half ? len / 2 : len);
  }

  void send_chunks(std::uint32_t txid, std::uint32_t first, std::uint32_t last) {
    const auto it = transfers_.find(txid);
    if (it == transfers_.end()) return;
    const Bytes& file = *it->second.bytes;
    const FtFault fault = fault_of(it->second.path);
    if (fault == FtFault::HugeLastChunk) {
      const std::uint32_t huge = state_.options.huge_size;
      // Start of the last chunk of a file of the pretended size. Taking 1 off first matters when
      // the size is an exact multiple: for three full chunks it gives the third one's start, not
      // the end of the file. Only this chunk is ever sent.
      const std::uint32_t offset = (huge - 1) / kFtChunk * kFtChunk;
      const Bytes filler(huge - offset, 0xA5);
      send(ft_chunk_message(offset, huge - offset, filler.data(), filler.size()));
      silent_ = true;
      return;
    }
    // Rounded up, and at least 1 here, since an empty file is stored only under HugeLastChunk,
    // which has already returned. That keeps count - 1 from wrapping.
    const std::size_t count = (file.size() + kFtChunk - 1) / kFtChunk;
    std::vector<std::size_t> order;
    // The client's range is inclusive and is clipped to the file, so a last index of 0xFFFFFFFF
    // asks for everything from `first` on. A range that starts past the end or runs backwards
    // leaves the list empty and gets no answer; the cases below rely on order[0] existing.
    for (std::size_t i = first; i <= std::min<std::size_t>(last, count - 1); ++i) order.push_back(i);
    if (order.empty()) return;
    const auto whole = [&](std::size_t i) { return chunk(file, i); };
    switch (fault) {
      case FtFault::None:
      case FtFault::Refuse:
      case FtFault::RepeatTransferId:
      case FtFault::WrongTransferId:
      case FtFault::SameTransferId:
        for (auto i : order) send(whole(i));
        return;
      case FtFault::PadLastChunk:
        for (auto i : order) {
          const std::size_t offset = i * kFtChunk;
          if (file.size() - offset >= kFtChunk) {
            send(whole(i));
            continue;
          }
          Bytes padded(file.begin() + static_cast<std::ptrdiff_t>(offset), file.end());
          // The zeros are announced as data as well, so the last chunk reaches past the size the
          // client was told. A last chunk that is already full is sent as it is.
          padded.resize(kFtChunk, 0);
          send(ft_chunk_message(static_cast<std::uint32_t>(offset), kFtChunk, padded.data(), padded.size()));
        }
        return;
      case FtFault::Shrink: {
        // The client was promised the old size but gets bytes only up to the cut. The tree is
        // changed after sending, so the next transfer id request reports the shorter length.
        const std::size_t kept = std::min<std::size_t>(state_.options.shrink_to, file.size());
        const Bytes shorter(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kept));
        for (auto i : order) {
          const std::size_t offset = i * kFtChunk;
          if (offset >= kept) break;
          const std::size_t len = std::min<std::size_t>(kFtChunk, kept - offset);
          send(ft_chunk_message(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(len),
                                shorter.data() + offset, len));
        }
        state_.tree->put(it->second.path, shorter);
        return;
      }
      case FtFault::Duplicated:
        for (auto i : order) {
          send(whole(i));
          send(whole(i));
        }
        return;
      case FtFault::OutOfOrder:
        for (auto i = order.rbegin(); i != order.rend(); ++i) send(whole(*i));
        return;
      case FtFault::Short:
        for (auto i : order) {
          // Half of the announced bytes come first and the complete chunk follows, so a client
          // that discards the short one can still finish.
          send(chunk(file, i, true));
          send(whole(i));
        }
        return;
      case FtFault::OutOfRange: {
        // The final chunk is kept back until after the two bogus ones, so they arrive while the
        // transfer is still incomplete. One starts inside the file at an offset of 100 or 1, the
        // other a whole chunk past its end; the distinct filler shows up if either is written.
        for (std::size_t k = 0; k + 1 < order.size(); ++k) send(whole(order[k]));
        const Bytes other(kFtChunk, 0xEE);
        const std::uint32_t off_grid = file.size() > 100 ? 100 : 1;
        send(ft_chunk_message(off_grid, kFtChunk, other.data(), other.size()));
        const auto beyond = static_cast<std::uint32_t>(
            std::min<std::size_t>(file.size() + kFtChunk, std::numeric_limits<std::uint32_t>::max()));
        send(ft_chunk_message(beyond, kFtChunk, other.data(), other.size()));
        send(whole(order.back()));
        return;
      }
      case FtFault::Stall:
        // From here on the connection stays open but mute, for later requests too.
        send(whole(order[0]));
        silent_ = true;
        return;
      case FtFault::StallMidFrame: {
        send(whole(order[0]));
        // Written straight to the socket because send() would wrap the fragment in a frame of its
        // own. The length prefix promises the whole message, but only 10 bytes of it follow. A
        // request for a single chunk uses that chunk for both the full and the broken frame.
        const Bytes framed = io::frame(whole(order.size() > 1 ? order[1] : order[0]));
        if (!silent_) send_all(fd_, Bytes(framed.begin(), framed.begin() + 4 + kMidFrameBytes));
        silent_ = true;
        return;
      }
      case FtFault::Disconnect:
        send(whole(order[0]));
        send(ft_disconnect_message());
        return;
      case FtFault::Late:
        send(whole(order[0]));
        // The rest follows the next transfer id, or comes after late_after:
        // either way a client that gave up meanwhile receives it.
        late_ = LateChunks{it->second.bytes,
                           {order.begin() + 1, order.end()},
                           std::chrono::steady_clock::now() + state_.options.late_after};
        return;
      case FtFault::ResendForever:
        send(whole(order[0]));
        drip_ = Drip{{whole(order[0])},
                     state_.options.resend_every,
                     std::chrono::steady_clock::now() + state_.options.resend_every,
                     true};
        return;
      case FtFault::Trickle: {
        send(whole(order[0]));
        // Encoded now and released one at a time by send_drip(). For a request of one chunk the
        // list is empty and the drip ends at its first turn.
        std::vector<Bytes> rest;
        for (std::size_t k = 1; k < order.size(); ++k) rest.push_back(whole(order[k]));
        drip_ = Drip{std::move(rest), state_.options.trickle_every,
                     std::chrono::steady_clock::now() + state_.options.trickle_every, false};
        return;
      }
      // HugeLastChunk was dealt with above, and for the other two answer_transfer_id returns
      // before it stores a transfer.
      case FtFault::HugeLastChunk:
      case FtFault::TimecodeForever:
      case FtFault::DropOnRequest:
        return;
    }
  }

  // The next message of a drip; a repeating drip sends its one message again and again.
  void send_drip() {
    auto& d = *drip_;
    if (d.messages.empty()) {
      drip_.reset();
      return;
    }
    send(d.messages.front());
    if (!d.repeat) d.messages.erase(d.messages.begin());
    // Counted from now and not from the previous due time, so a loop that was held up does not
    // send a burst to catch up.
    d.due = std::chrono::steady_clock::now() + d.every;
  }

  // Called both when the delay runs out and after the next transfer id; clearing the pending
  // chunks makes whichever comes first the only one to send them.
  void send_late_chunks() {
    if (!late_) return;
    for (auto i : late_->indices) send(chunk(*late_->file, i));
    late_.reset();
  }

  int fd_;
  const std::atomic<bool>& stop_;
  ServiceState& state_;
  FtRecord& record_;
  std::size_t number_ = 0;
  // Bytes received but not yet parsed; it may hold part of a frame or several frames.
  Bytes in_;
  bool announced_ = false;
  bool silent_ = false;
  bool alive_ = true;
  std::uint32_t next_txid_ = 1;
  std::map<std::uint32_t, Transfer> transfers_;
  struct LateChunks {
    std::shared_ptr<const Bytes> file;
    std::vector<std::size_t> indices;
    std::chrono::steady_clock::time_point due;
  };
  std::optional<LateChunks> late_;
  FtControl& control_;
  std::size_t generation_ = 0;
  bool closed_ = false;
  struct Drip {
    std::vector<Bytes> messages;
    std::chrono::milliseconds every;
    std::chrono::steady_clock::time_point due;
    bool repeat = false;
  };
  std::optional<Drip> drip_;
  // The last id under which a file was really stored, not the one announced, for WrongTransferId
  // to hand out again.
  std::optional<std::uint32_t> previous_txid_;
  struct Repeat {
    Bytes message;
    std::chrono::steady_clock::time_point due;
  };
  std::optional<Repeat> repeat_;
};

}  // namespace

// Replaces the entry with a new buffer and does not write into the old one, so readers that
// already hold the old bytes keep them intact.
void VirtualTree::put(const std::string& path, Bytes bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = Entry{std::make_shared<const Bytes>(std::move(bytes)), {}};
}

// Stores only the location; the contents are read afresh by each get(), so changes on disk show up
// in later transfers.
void VirtualTree::put_file(const std::string& path, const std::filesystem::path& on_disk) {
  std::lock_guard lock(mutex_);
  files_[path] = Entry{nullptr, on_disk};
}

// With a fallback set, a removed path is looked up there again and may still be found.
void VirtualTree::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

// Returns how many files were added. A directory that cannot be opened gives 0, and an error while
// advancing ends the walk with what was added so far. A file at a/b.mp3 below `dir` becomes
// /a/b.mp3.
std::size_t VirtualTree::add_directory(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    put_file("/" + std::filesystem::relative(it->path(), dir, ec).generic_string(), it->path());
    ++n;
  }
  return n;
}

void VirtualTree::set_fallback(std::shared_ptr<const VirtualTree> fallback) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(fallback);
}

// The lock covers only the lookup; the fallback and the disk are read after it is released, so a
// slow read does not hold up put() or other readers. The fallback is asked only for paths unknown
// here, not for a listed file that fails to open. An empty file yields an empty buffer, which
// differs from no result.
std::optional<std::shared_ptr<const Bytes>> VirtualTree::get(const std::string& path) const {
  Entry e;
  std::shared_ptr<const VirtualTree> fallback;
  {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end()) {
      fallback = fallback_;
    } else {
      e = it->second;
    }
  }
  if (fallback) return fallback->get(path);
  if (!e.bytes && e.on_disk.empty()) return std::nullopt;
  if (e.bytes) return e.bytes;
  std::ifstream in(e.on_disk, std::ios::binary);
  if (!in) return std::nullopt;
  auto bytes = std::make_shared<Bytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return std::shared_ptr<const Bytes>(std::move(bytes));
}

void FtRecord::add(FtRequest r) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

std::vector<FtRequest> FtRecord::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FtRecord::transfer_paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests())
    if (r.kind == FtRequest::Kind::TransferId) out.push_back(r.text);
  return out;
}

std::size_t FtRecord::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t FtRecord::next_connection() {
  std::lock_guard lock(mutex_);
  // Numbers start at 1, so the latest number is also the count that connections() returns.
  return ++connections_;
}

bool FtRecord::wait_until(const std::function<bool(const std::vector<FtRequest>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tried before any waiting, so requests recorded earlier count. It runs under
  // the lock and should look only at the vector it is given, not call back into the record. On a
  // timeout its last result is returned.
  return cv_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

Bytes ft_network_string(std::string_view utf8) {
  Bytes units;
  for (char32_t c : code_points(utf8)) {
    if (c >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two units, the reverse of from_utf16be: U+1F600
      // becomes D83D DE00.
      put_u16(units, static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put_u16(units, static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put_u16(units, static_cast<std::uint16_t>(c));
    }
  }
  Bytes b;
  // The length counts bytes, not characters: "A" is sent as 00 00 00 02 00 41.
  put_u32(b, static_cast<std::uint32_t>(units.size()));
  b.insert(b.end(), units.begin(), units.end());
  return b;
}

Bytes ft_sources_message(const std::vector<std::string>& names) {
  Bytes b = ft_header(kSourcesResponse);
  put_u32(b, static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    const Bytes s = ft_network_string(n);
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

Bytes ft_transfer_id_message(std::uint32_t file_size, std::uint32_t txid) {
  Bytes b = ft_header(kTransferIdResponse);
  put_u32(b, 0);
  put_u32(b, file_size);
  put_u32(b, txid);
  return b;
}

// The announced size and the number of bytes carried are separate, which lets the faults make them
// disagree.
Bytes ft_chunk_message(std::uint32_t offset, std::uint32_t chunk_size, const std::uint8_t* data,
                       std::size_t n) {
  Bytes b = ft_header(kChunkResponse);
  put_u32(b, 0);
  put_u32(b, offset);
  put_u32(b, chunk_size);
  b.insert(b.end(), data, data + n);
  return b;
}

Bytes ft_disconnect_message() { return ft_header(kDisconnectResponse); }

ServiceHandler filetransfer_service(std::shared_ptr<VirtualTree> tree, FileTransferOptions options) {
  if (!options.record) options.record = std::make_shared<FtRecord>();
  if (!options.control) options.control = std::make_shared<FtControl>();
  auto state = std::make_shared<ServiceState>();
  state->tree = std::move(tree);
  state->options = std::move(options);
  // Each call serves one connection to its end on the calling thread. Transfers and ids start anew
  // with it, while the tree, the record and the control are shared through `state`.
  return [state](int fd, const std::atomic<bool>& stop) {
    Connection c(fd, stop, *state);
    c.run();
  };
}

}  // namespace slsim
