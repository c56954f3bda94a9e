// A multiplexer session: many ordered, flow-controlled byte streams over one
// connected stream socket. Either side may open streams; the client role
// opens odd stream identifiers, the server role even ones. The plugin takes
// the server role, the host (and the tests) the client role.
//
// Threading: every public member may be called from any thread at any time.
// Each session runs one receive thread (the only reader of the socket), one
// send thread and, when enabled, one keep-alive thread. A frame is written by
// the thread that sends it when the socket is idle, else by the send thread
// (see send_queue.h); either way one writer at a time, frames whole and in
// the order they were sent. The receive thread never waits for the socket:
// what it sends either goes out at once or is finished by the send thread.
// Lock order: shutdown_lock_ > stream_lock_; a stream's state_lock_ > stream_lock_
// and > recv_lock_; control_hdr_lock_ > state_lock_; send_lock_ > state_lock_; ping_lock_
// is never held with another lock. Close marks the streams closed after
// releasing stream_lock_, so stream_lock_ is never held while taking a state_lock_.
// The send-queue, wait and logger mutexes are leaves.
//
// Lifetime: Server and Client return the owner handle. When the last owner
// handle goes away the session is closed and its threads joined. Streams keep
// the session's memory alive, so a stream used after that fails cleanly.
#ifndef VD_MUX_SESSION_H_
#define VD_MUX_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/status.h"
#include "mux/bufread.h"
#include "mux/frame.h"
#include "mux/send_queue.h"
#include "mux/sync.h"
#include "base/conn.h"

namespace mux {

class Stream;

// Session settings. The defaults are those of a session made without one.
struct Config {
  // Capacity of the queue of incoming streams not yet accepted, and the
  // number of locally opened streams that may wait for acknowledgement.
  int accept_backlog = 256;
  // Start the keep-alive thread.
  bool enable_keep_alive = true;
  // Pause between keep-alive pings.
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  // Bound on queueing and writing one frame; also the wait for a ping reply.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  // The receive window that window updates restore.
  uint32_t max_stream_window_size = kInitialStreamWindow;
  // Destination of the multiplexer's log lines; empty means the standard
  // error descriptor (2) as it is when the session is created.
  base::LogSink log_output;
};

// The configuration used when none is given.
Config DefaultConfig();

// Rejects, in this order: accept_backlog <= 0 "backlog must be positive";
// keep_alive_interval <= 0 "keep-alive interval must be positive";
// max_stream_window_size < 262144 "MaxStreamWindowSize must be larger than 262144".
base::Status VerifyConfig(const Config& config);

// A network address: its network name ("tcp", "quillex") and its text.
class NetAddr {
 public:
  NetAddr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  bool operator==(const NetAddr&) const = default;

 private:
  std::string network_;
  std::string text_;
};

// An absolute point in time for stream deadlines; the zero value means none.
using Deadline = std::chrono::steady_clock::time_point;

class Session;

// Server role (even identifiers) over the connected socket `fd`. A null
// config means DefaultConfig(). The config goes through VerifyConfig first;
// on error the fd is left to the caller, on success the session owns it.
base::Result<std::shared_ptr<Session>> Server(int fd, const Config* config = nullptr);
// The same in the client role (odd identifiers).
base::Result<std::shared_ptr<Session>> Client(int fd, const Config* config = nullptr);

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens a new stream; its SYN is written before this returns. Blocks while
  // accept_backlog opened streams await acknowledgement.
  base::Result<std::shared_ptr<Stream>> OpenStream();
  // OpenStream as a generic connection.
  base::Result<std::shared_ptr<base::Conn>> Open();
  // Waits for the next incoming stream and acknowledges it. After the session
  // ended it returns the error that ended it (EndOfStream() when the peer
  // closed the connection).
  base::Result<std::shared_ptr<Stream>> AcceptStream();
  // AcceptStream as a generic connection.
  base::Result<std::shared_ptr<base::Conn>> Accept();
  // Ends the session: closes the connection, wakes every waiter and, unless
  // called on one of the session's own threads, joins them. Always succeeds.
  base::Status Close();
  // Tells the peer that no new streams will be accepted; waits until written.
  base::Status GoAway();
  // Round-trip time of one ping.
  base::Result<std::chrono::nanoseconds> Ping();
  // Number of streams open in any direction.
  int NumStreams();
  // Whether the session has ended.
  bool IsClosed() const;
  // The socket's own addresses for TCP, otherwise "quillex:local" and
  // "quillex:remote" in network "quillex". Addr is LocalAddr.
  NetAddr LocalAddr() const;
  NetAddr RemoteAddr() const;
  NetAddr Addr() const { return LocalAddr(); }

 private:
  friend class Stream;
  friend struct SessionTestPeer;
  friend base::Result<std::shared_ptr<Session>> NewSession(int fd, const Config* config,
                                                           bool client);

  Session(int fd, Config config, bool client);
  void Start();
  // Close plus joining the threads; breaks the session/stream reference
  // cycle. Run when the last owner handle goes away.
  void Release();
  // The session's own Close: shuts down, waits for the receive thread to
  // finish and closes every stream. Never joins.
  void CloseSession();
  void JoinThreads();
  bool OnSessionThread() const;
  void FireShutdown();

  // Sending frames.
  //
  // Sends the frame of header `hdr` and the `n` payload bytes at `body`. It
  // is written by the calling thread when the socket is idle and nothing is
  // queued, else queued with a copy of the payload. With `wait` the result
  // is the frame's outcome, bounded by `deadline` (ErrConnectionWriteTimeout)
  // and the session's end (ErrSessionShutdown); `pending`, when given, takes
  // a queued item instead of waiting for it. Without `wait` the call returns
  // once the frame is written or queued and never blocks on the socket.
  // `*committed` tells whether the frame goes out whole, which it also does
  // after a timeout once any of it reached the socket or the queue. `body`
  // is not read after the call returns.
  base::Status SendFrame(const Header& hdr, const char* body, size_t n, bool wait,
                         SteadyTime deadline, bool* committed, SendItemPtr* pending = nullptr);
  // The writer role's holder writes one frame itself and gives the role
  // back (see SendFrame). Without `wait` it never blocks: a frame the socket
  // does not take at once is finished by the send thread from a copy. A
  // socket error is logged and returned, and ends the session.
  base::Status WriteDirect(const Header& hdr, const char* body, size_t n, bool wait,
                           SteadyTime deadline);
  // Waits until the socket takes more bytes; false when `deadline` passed
  // or the session ended first.
  bool WaitWritable(SteadyTime deadline);
  SteadyTime WriteDeadline() const;
  base::Status WaitForSend(const Header& hdr);
  base::Status SendNoWait(const Header& hdr);
  void Send();
  base::Status WriteBatch(std::vector<SendItemPtr>& batch);

  // Receive side.
  void Recv();
  base::Status RecvLoop();
  base::Status HandleStreamMessage(const Header& hdr);
  base::Status HandlePing(const Header& hdr);
  base::Status HandleGoAway(const Header& hdr);
  base::Status IncomingStream(uint32_t id);
  void SendProtocolGoAway();

  // Stream bookkeeping.
  void EstablishStream(uint32_t id);
  void CloseStream(uint32_t id);
  bool TakeSynSlot();
  bool ReturnSynSlot();

  Header GoAwayHeader(uint32_t reason);
  void ExitErr(const base::Status& err);
  void KeepAlive();
  bool WaitShutdownFor(std::chrono::nanoseconds d);

  // Constant after construction.
  const Config config_;
  const int fd_;  // owned; shut down by CloseSession, closed by the destructor
  const NetAddr local_addr_;
  const NetAddr remote_addr_;
  std::unique_ptr<base::Logger> logger_;
  std::weak_ptr<Session> self_;    // the internal reference streams hold
  std::weak_ptr<Session> handle_;  // the owner handle, for Stream::Session

  // Atomics.
  std::atomic<uint32_t> remote_go_away_{0};
  std::atomic<uint32_t> local_go_away_{0};
  std::atomic<uint32_t> next_stream_id_;
  std::atomic<bool> shutdown_fired_{false};  // shutdownCh

  // How long this session's waiters spin; extended by large data frames.
  SpinHorizon bulk_;
  // Whether the receive thread's waits for the socket are short enough to
  // spin for (the receive thread's own).
  SpinGate recv_gate_;

  // Read only by the receive thread.
  BufferedReader buf_read_;

  std::mutex ping_lock_;
  std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> pings_;   // guarded by ping_lock_
  uint32_t ping_id_ = 0;                                           // guarded by ping_lock_

  std::mutex stream_lock_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;  // guarded by stream_lock_
  std::set<uint32_t> inflight_;                                    // guarded by stream_lock_

  // Rare waits: the accept queue, SYN slots, ping replies, the keep-alive
  // pause; all also watch shutdown_fired_.
  std::mutex wait_lock_;
  std::condition_variable wait_cond_;
  std::deque<std::shared_ptr<Stream>> accept_ch_;  // guarded by wait_lock_
  int syn_free_;                                  // free synCh slots, guarded by wait_lock_

  SendQueue send_ch_;
  Event recv_done_ch_;

  std::mutex shutdown_lock_;
  bool shutdown_ = false;      // guarded by shutdown_lock_
  base::Status shutdown_err_;  // guarded by shutdown_lock_; OK until recorded

  std::mutex join_lock_;
  std::thread recv_thread_;                         // guarded by join_lock_
  std::thread send_thread_;                         // guarded by join_lock_
  std::thread keepalive_thread_;                    // guarded by join_lock_
  std::thread::id recv_id_, send_id_, keepalive_id_;  // set before the threads run
};

}  // namespace mux

#endif  // VD_MUX_SESSION_H_
