/*
 * Runs QEMU as a child process and carries port accesses, ends of interrupt and network frames to
 * and from it. start() makes a temporary directory for sockets and logs, forks QEMU, accepts its
 * connection and checks the guest's greeting; stop() undoes whichever of these steps were reached.
 * Port operations go through request(), which holds turn_ from sending the header to reading the
 * answer and counts the interrupt messages it meets in edges_. Frames take a separate datagram
 * socket. The first failure stays in error_ until the next start().
 */
#include "qemu_bridge/qemu_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tavik::bridge {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t max_datagram = 65536;
constexpr milliseconds stop_timeout{5000};
constexpr milliseconds exit_check{100};  // how often a wait looks whether QEMU is still there

// Fails when the path and its terminating zero do not fit sun_path: with the 108 bytes Linux gives
// it, 107 characters pass and 108 do not.
bool unix_address(const std::string& path, sockaddr_un& a) {
  if (path.size() >= sizeof a.sun_path) return false;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever".
int remaining_ms(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string errno_text() { return std::strerror(errno); }

// The "#" flag adds the 0x prefix, by which the guest's command line parser tells hexadecimal from
// decimal: 768 becomes "0x300".
std::string hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", v);
  return text;
}

// A file that cannot be opened gives an empty string, so callers can quote a log that was not
// written yet.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mac_text(const std::array<uint8_t, 6>& a) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

}  // namespace

// ---- The wire -------------------------------------------------------------------

wire_socket::~wire_socket() { close(); }

// Binds without connecting, because the card's socket does not exist until QEMU runs; send() names
// the destination each time. The card's path is checked here too, so that one too long fails at
// once and not at the first frame.
bool wire_socket::open(const std::string& own_path, const std::string& card_path, std::string& error) {
  sockaddr_un own, card;
  if (!unix_address(own_path, own) || !unix_address(card_path, card)) {
    error = "socket path too long: " + own_path;
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
    // The text is built before close(), whose own system calls could change errno.
    error = "wire socket " + own_path + ": " + errno_text();
    close();
    return false;
  }
  // A card that does not take frames (its ring full) makes QEMU stop reading;
  // a send then waits this long at most.
  timeval limit{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Recorded once bind has succeeded: close() unlinks own_path_, and after a failed bind the name
  // may belong to something else.
  own_path_ = own_path;
  card_path_ = card_path;
  return true;
}

// Can be called repeatedly or on a socket that was not opened: the descriptor and the path are
// each reset once dealt with.
void wire_socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!own_path_.empty()) unlink(own_path_.c_str());
  own_path_.clear();
}

bool wire_socket::send(std::span<const uint8_t> frame) {
  sockaddr_un card;
  if (fd_ < 0 || frame.size() > max_datagram || !unix_address(card_path_, card)) return false;
  ssize_t n;
  do n = sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&card), sizeof card);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(frame.size());
}

// A datagram stays charged to its sender until the receiver reads it; QEMU
// reads it and hands it to the card in one step of its main loop, before it
// looks at the bridge socket again.
bool wire_socket::wait_taken(milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    int queued = 0;  // what the socket still has charged to it; the same request serves terminals
    if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Returns one datagram as one frame, or nothing on timeout or error. The deadline is fixed at
// entry, so retries after a signal or a dropped datagram do not extend the wait.
std::optional<bytes> wire_socket::receive(milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    bytes frame(max_datagram);
    // MSG_TRUNC makes recv report the datagram's real length even when it was cut to fit, which is
    // what the size test below relies on. MSG_DONTWAIT keeps a wakeup without data from blocking
    // past the deadline.
    ssize_t n = recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (static_cast<size_t>(n) > frame.size()) continue;  // larger than any datagram: not a frame
    frame.resize(static_cast<size_t>(n));
    return frame;
  }
}

// A zero timeout makes receive() poll once without waiting, so this ends as soon as the queue is
// empty.
std::vector<bytes> wire_socket::drain() {
  std::vector<bytes> frames;
  while (auto f = receive(milliseconds(0))) frames.push_back(std::move(*f));
  return frames;
}

// ---- The machine ----------------------------------------------------------------

qemu_machine::~qemu_machine() { stop(); }

// Keeps the first reason, since later failures are usually its consequences. The result is false
// so that callers can write "return fail(...)".
bool qemu_machine::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return false;
}

// options_ is set before launch() because read_message() checks against it. After a failed launch,
// stop() clears what was built but leaves error_ for the caller.
bool qemu_machine::start(const machine_options& options) {
  stop();
  options_ = options;
  error_.clear();
  edges_ = 0;
  if (launch()) return true;
  stop();
  return false;
}

// Each resource goes into a member as soon as it exists, so an early return needs no cleanup of
// its own: start() calls stop(), which skips what is still unset.
bool qemu_machine::launch() {
  const machine_options& options = options_;
  if (!usable_io_base(options.io_base)) return fail("the bridge guest cannot serve a card at " + hex(options.io_base));
  if (!usable_line(options.irq))
    return fail("the bridge guest cannot give the card line " + std::to_string(options.irq) +
                " (it keeps 0-4, 8 and 13)");
  char pattern[] = "/tmp/tavik-qemu-XXXXXX";
  if (!mkdtemp(pattern)) return fail(std::string("temporary directory: ") + errno_text());
  dir_ = pattern;

  sockaddr_un listen_at;
  if (!unix_address(dir_ + "/bridge.sock", listen_at)) return fail("socket path too long");
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket must be listening before the fork, as QEMU is the side that connects and would fail
  // if it found nobody there.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
      listen(listen_fd_, 1) != 0)
    return fail("bridge socket: " + errno_text());
  std::string wire_error;
  if (!wire_.open(dir_ + "/wire.sock", dir_ + "/card.sock", wire_error)) return fail(wire_error);

  std::string base = hex(options.io_base), irq = std::to_string(options.irq);
  // The order of the two -serial options matters: the first becomes COM1, where the guest logs,
  // and the second COM2, where it takes requests.
  std::vector<std::string> args = {
      options.qemu, "-machine", "pc", "-accel", "tcg", "-m", "32M", "-nodefaults", "-no-user-config",
      "-display", "none", "-no-reboot",
      "-kernel", options.guest, "-append", "iobase=" + base + " irq=" + irq,
      "-serial", "file:" + dir_ + "/guest.log",
      "-chardev", "socket,id=bridge,path=" + dir_ + "/bridge.sock",
      "-serial", "chardev:bridge",
      "-netdev", "dgram,id=wire,local.type=unix,local.path=" + dir_ + "/card.sock" +
                     ",remote.type=unix,remote.path=" + dir_ + "/wire.sock",
      "-device", "ne2k_isa,iobase=" + base + ",irq=" + irq + ",netdev=wire,mac=" + mac_text(options.address)};
  // The pointers refer to the strings in args, which must stay unchanged until the exec. The list
  // is built before the fork so the child need not allocate memory, which could deadlock if
  // another thread held the allocator's lock.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // QEMU ends with the thread that started it, even when the host dies. It
  // leads a process group of its own, set on both sides of the fork so that
  // stop() can end the group whichever runs first, and stop() ends it whole.
  std::string qemu_log = dir_ + "/qemu.log";
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY), log = open(qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 127 marks any failure before QEMU runs, and the wait loop below reports it as "cannot
    // run". _exit skips the exit handlers and stdio buffers inherited from the host.
    if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return fail("cannot start " + options.qemu + ": " + errno_text());
  setpgid(pid, pid);
  pid_ = pid;

  // QEMU connects to the bridge socket as it builds the machine.
  auto deadline = clock::now() + options.connect_timeout;
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Sleeps for the time left or 100 ms, whichever is shorter, so an early death of QEMU is
    // noticed well before connect_timeout.
    int r = poll(&p, 1, std::min<int>(remaining_ms(deadline), exit_check.count()));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return fail("bridge socket: " + errno_text());
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // what it started, if anything
      // QEMU has been reaped and its id may be reused, so stop() must not signal or wait for it
      // again.
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return fail("cannot run " + options.qemu);
      return fail("QEMU ended before it connected: " + file_text(qemu_log));
    }
    if (clock::now() >= deadline) return fail("QEMU did not connect to the bridge socket in time");
  }
  // Non-blocking, so that reads and writes return EAGAIN and the waiting happens in poll(),
  // bounded by a deadline.
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd_ < 0) return fail("bridge socket: " + errno_text());

  message m;
  bytes payload;
  switch (read_message(m, payload, clock::now() + options.boot_timeout)) {
    case read_result::timeout: return fail("the bridge guest did not greet in time; its log: " + guest_log());
    // read_message() has already recorded the reason.
    case read_result::failed: return false;
    case read_result::message: break;
  }
  hello h;
  if (m.kind != msg_hello) return fail("the bridge guest spoke before it greeted: message " + hex(m.kind));
  // read_message() passes a greeting only when its length is sizeof(hello), so the payload holds
  // enough bytes for this copy.
  std::memcpy(&h, payload.data(), sizeof h);
  if (h.magic != hello_magic || h.version != protocol_version)
    return fail("the bridge guest speaks another protocol (" + hex(h.magic) + " version " + hex(h.version) + ")");
  // The guest reports what it parsed from its command line; a mismatch means it would guard other
  // ports or another interrupt line than the host uses.
  if (h.io_base != options.io_base || h.irq != options.irq)
    return fail("the bridge guest serves a card at " + hex(h.io_base) + " line " + hex(h.irq));
  return true;
}

// Ends QEMU before removing files, so that it cannot still be using them. The group gets SIGTERM,
// up to stop_timeout to exit, then SIGKILL.
void qemu_machine::stop() {
  if (fd_ >= 0) close(fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  fd_ = listen_fd_ = -1;
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    auto deadline = clock::now() + stop_timeout;
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Whatever in the group outlived the request goes now; the group stays
    // ours while any member lives, even with QEMU reaped.
    kill(-pid_, SIGKILL);
    // Reaps QEMU if the loop above gave up on it; if it was reaped there, this call fails at once
    // and does no harm.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  wire_.close();
  remove_files();
}

// Names that do not exist are ignored, as a launch may have failed before creating them. rmdir
// works on an empty directory alone, so a new file in dir_ has to be added to this list.
void qemu_machine::remove_files() {
  if (dir_.empty()) return;
  for (const char* name : {"bridge.sock", "card.sock", "wire.sock", "guest.log", "qemu.log"})
    unlink((dir_ + "/" + name).c_str());
  rmdir(dir_.c_str());
  dir_.clear();
}

// Reads from dir_, so it is empty after stop(); failure messages therefore copy the text while the
// machine is still up.
std::string qemu_machine::guest_log() const {
  if (dir_.empty()) return {};
  std::string text = file_text(dir_ + "/guest.log");
  std::string qemu = file_text(dir_ + "/qemu.log");
  if (!qemu.empty()) text += "QEMU: " + qemu;
  return text;
}

// ---- Messages -------------------------------------------------------------------

bool qemu_machine::read_exact(void* data, size_t n, clock::time_point deadline, bool& timed_out) {
  auto* p = static_cast<uint8_t*>(data);
  timed_out = false;
  while (n) {
    ssize_t got = recv(fd_, p, n, 0);
    if (got > 0) {
      p += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return fail("QEMU closed the bridge socket; the guest's log: " + guest_log());
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("bridge socket: " + errno_text());
    // Tested after recv has found nothing, so bytes that have already arrived are still read when
    // the deadline has passed.
    if (clock::now() >= deadline) {
      timed_out = true;
      return false;
    }
    pollfd w{fd_, POLLIN, 0};
    poll(&w, 1, remaining_ms(deadline));
  }
  return true;
}

// Checks the header before reading the payload, so a corrupt length can neither size the buffer
// nor start a long wait. An answer may carry up to 4096 bytes, an interrupt or refusal none.
qemu_machine::read_result qemu_machine::read_message(message& m, bytes& payload, clock::time_point deadline) {
  bool timed_out;
  if (!read_exact(&m, sizeof m, deadline, timed_out)) return timed_out ? read_result::timeout : read_result::failed;
  bool sound = false;
  switch (m.kind) {
    case msg_answer: sound = m.detail == 0 && m.length <= max_transfer; break;
    case msg_irq: sound = m.detail == options_.irq && m.length == 0; break;
    case msg_refused: sound = m.length == 0; break;
    case msg_hello: sound = m.length == sizeof(hello); break;
  }
  if (!sound) {
    fail("the bridge guest sent a message the host does not know: kind " + hex(m.kind) + " detail " + hex(m.detail) +
         " length " + std::to_string(m.length));
    return read_result::failed;
  }
  payload.resize(m.length);
  // A message once begun must be finished; its rest gets the full bound.
  if (m.length && !read_exact(payload.data(), m.length, clock::now() + options_.answer_timeout, timed_out)) {
    if (timed_out) fail("the bridge guest stopped in the middle of a message");
    return read_result::failed;
  }
  return read_result::message;
}

// Sends one request and reads until its answer. The lock covers the whole exchange, because
// answers carry no identifier and are matched to requests by order alone. One deadline covers both
// sending and waiting for the answer's header.
bool qemu_machine::request(const struct request& r, const void* payload, void* answer, unsigned answer_length) {
  std::lock_guard<std::mutex> turn(turn_);
  if (broken()) return false;
  // Port output alone carries data: 3 writes of width 2 add 6 bytes to the 6-byte header, 12 in
  // all.
  size_t payload_length = r.op == op_out ? size_t{r.count} * r.width : 0;
  bytes out(sizeof r + payload_length);
  std::memcpy(out.data(), &r, sizeof r);
  if (payload_length) std::memcpy(out.data() + sizeof r, payload, payload_length);
  auto deadline = clock::now() + options_.answer_timeout;
  for (size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that would
    // by default kill the host.
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail("bridge socket: " + errno_text());
    if (clock::now() >= deadline) return fail("the bridge guest stopped taking requests");
    pollfd w{fd_, POLLOUT, 0};
    poll(&w, 1, remaining_ms(deadline));
  }
  for (;;) {
    message m;
    bytes data;
    switch (read_message(m, data, deadline)) {
      case read_result::timeout: return fail("no answer from the bridge guest in time; its log: " + guest_log());
      case read_result::failed: return false;
      case read_result::message: break;
    }
    // An edge can be reported at any time between answers, so it is counted and the wait goes on.
    if (m.kind == msg_irq) {
      ++edges_;
      continue;
    }
    if (m.kind == msg_refused) return fail("the bridge guest refused a request (reason " + hex(m.detail) + ")");
    if (m.kind != msg_answer) return fail("the bridge guest greeted again: it restarted");
    // Checked before the copy, as the caller's buffer holds just answer_length bytes.
    if (m.length != answer_length)
      return fail("the bridge guest answered with " + std::to_string(m.length) + " bytes, not " +
                  std::to_string(answer_length));
    if (answer_length) std::memcpy(answer, data.data(), answer_length);
    return true;
  }
}

// The product is limited to 4096 bytes: width 2 allows a count of 2048, while 2049 is recorded as
// a failure without being sent.
void qemu_machine::in(uint16_t port, unsigned width, void* data, unsigned count) {
  size_t n = size_t{width} * count;
  if (n > max_transfer || !count) {
    fail("a transfer of " + std::to_string(n) + " bytes is more than the bridge carries");
  } else if (request({op_in, static_cast<uint8_t>(width), port, static_cast<uint16_t>(count)}, nullptr, data,
                     static_cast<unsigned>(n))) {
    return;
  }
  // On failure the caller gets all ones, as from a port nobody drives, rather than whatever the
  // buffer held.
  std::memset(data, 0xff, n);
}

void qemu_machine::out(uint16_t port, unsigned width, const void* data, unsigned count) {
  size_t n = size_t{width} * count;
  if (n > max_transfer || !count) {
    fail("a transfer of " + std::to_string(n) + " bytes is more than the bridge carries");
    return;
  }
  request({op_out, static_cast<uint8_t>(width), port, static_cast<uint16_t>(count)}, data, nullptr, 0);
}

// Names the card's own line, the one the guest accepts; it refuses any other.
void qemu_machine::eoi() { request({op_eoi, 0, static_cast<uint16_t>(options_.irq), 0}, nullptr, nullptr, 0); }

void qemu_machine::sync() { request({op_sync, 0, 0, 0}, nullptr, nullptr, 0); }

// Returns once QEMU has read the frame, so a port access made afterwards finds it already handed
// to the card.
bool qemu_machine::send_frame(std::span<const uint8_t> frame) {
  if (broken()) return false;
  if (!wire_.send(frame)) return fail("the card's network back end refused a frame: " + errno_text());
  if (!wire_.wait_taken(options_.answer_timeout)) return fail("QEMU did not take a frame from the wire in time");
  return true;
}

// Takes what is queued, then waits up to answer_timeout for each frame still lacking. With want 3
// and 1 queued, that is at most two such waits. The result may hold more than want, or fewer after
// a timeout, which is not recorded as an error.
std::vector<bytes> qemu_machine::sent_frames(size_t want) {
  std::vector<bytes> frames = wire_.drain();
  while (frames.size() < want) {
    auto f = wire_.receive(options_.answer_timeout);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  return frames;
}

// Returns the edges counted since the last call and resets the count. Interrupt messages are read
// inside request(), so an edge raised since the last request is not included; calling sync() first
// brings it in.
unsigned qemu_machine::take_edges() {
  std::lock_guard<std::mutex> turn(turn_);
  return std::exchange(edges_, 0u);
}

}  // namespace tavik::bridge
