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
// Lock order: shutdownLock > streamLock; a stream's stateLock > streamLock
// and > recvLock; controlHdrLock > stateLock; sendLock > stateLock; pingLock
// is never held with another lock. Close marks the streams closed after
// releasing streamLock, so streamLock is never held while taking a stateLock.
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
  int AcceptBacklog = 256;
  // Start the keep-alive thread.
  bool EnableKeepAlive = true;
  // Pause between keep-alive pings.
  std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
  // Bound on queueing and writing one frame; also the wait for a ping reply.
  std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(10);
  // The receive window that window updates restore.
  uint32_t MaxStreamWindowSize = initialStreamWindow;
  // Destination of the multiplexer's log lines; empty means the standard
  // error descriptor (2) as it is when the session is created.
  base::LogSink LogOutput;
};

// The configuration used when none is given.
Config DefaultConfig();

// Rejects, in this order: AcceptBacklog <= 0 "backlog must be positive";
// KeepAliveInterval <= 0 "keep-alive interval must be positive";
// MaxStreamWindowSize < 262144 "MaxStreamWindowSize must be larger than 262144".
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
  // AcceptBacklog opened streams await acknowledgement.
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
  friend base::Result<std::shared_ptr<Session>> newSession(int fd, const Config* config,
                                                           bool client);

  Session(int fd, Config config, bool client);
  void start();
  // Close plus joining the threads; breaks the session/stream reference
  // cycle. Run when the last owner handle goes away.
  void release();
  // The session's own Close: shuts down, waits for the receive thread to
  // finish and closes every stream. Never joins.
  void closeSession();
  void joinThreads();
  bool onSessionThread() const;
  void fireShutdown();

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
  base::Status sendFrame(const header& hdr, const char* body, size_t n, bool wait,
                         SteadyTime deadline, bool* committed, SendItemPtr* pending = nullptr);
  // The writer role's holder writes one frame itself and gives the role
  // back (see sendFrame). Without `wait` it never blocks: a frame the socket
  // does not take at once is finished by the send thread from a copy. A
  // socket error is logged and returned, and ends the session.
  base::Status writeDirect(const header& hdr, const char* body, size_t n, bool wait,
                           SteadyTime deadline);
  // Waits until the socket takes more bytes; false when `deadline` passed
  // or the session ended first.
  bool waitWritable(SteadyTime deadline);
  SteadyTime writeDeadline() const;
  base::Status waitForSend(const header& hdr);
  base::Status sendNoWait(const header& hdr);
  void send();
  base::Status writeBatch(std::vector<SendItemPtr>& batch);

  // Receive side.
  void recv();
  base::Status recvLoop();
  base::Status handleStreamMessage(const header& hdr);
  base::Status handlePing(const header& hdr);
  base::Status handleGoAway(const header& hdr);
  base::Status incomingStream(uint32_t id);
  void sendProtocolGoAway();

  // Stream bookkeeping.
  void establishStream(uint32_t id);
  void closeStream(uint32_t id);
  bool takeSynSlot();
  bool returnSynSlot();

  header goAway(uint32_t reason);
  void exitErr(const base::Status& err);
  void keepalive();
  bool waitShutdownFor(std::chrono::nanoseconds d);

  // Constant after construction.
  const Config config;
  const int fd_;  // owned; shut down by closeSession, closed by the destructor
  const NetAddr localAddr_;
  const NetAddr remoteAddr_;
  std::unique_ptr<base::Logger> logger;
  std::weak_ptr<Session> self_;    // the internal reference streams hold
  std::weak_ptr<Session> handle_;  // the owner handle, for Stream::Session

  // Atomics.
  std::atomic<uint32_t> remoteGoAway{0};
  std::atomic<uint32_t> localGoAway{0};
  std::atomic<uint32_t> nextStreamID;
  std::atomic<bool> shutdownFired_{false};  // shutdownCh

  // How long this session's waiters spin; extended by large data frames.
  SpinHorizon bulk_;

  // Read only by the receive thread.
  BufferedReader bufRead;

  std::mutex pingLock;
  std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> pings;  // guarded by pingLock
  uint32_t pingID = 0;                                           // guarded by pingLock

  std::mutex streamLock;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;  // guarded by streamLock
  std::set<uint32_t> inflight;                                    // guarded by streamLock

  // Rare waits: the accept queue, SYN slots, ping replies, the keep-alive
  // pause; all also watch shutdownFired_.
  std::mutex waitLock_;
  std::condition_variable waitCond_;
  std::deque<std::shared_ptr<Stream>> acceptCh;  // guarded by waitLock_
  int synFree_;                                  // free synCh slots, guarded by waitLock_

  SendQueue sendCh;
  Event recvDoneCh;

  std::mutex shutdownLock;
  bool shutdown = false;     // guarded by shutdownLock
  base::Status shutdownErr;  // guarded by shutdownLock; OK until recorded

  std::mutex joinLock_;
  std::thread recvThread_;                         // guarded by joinLock_
  std::thread sendThread_;                         // guarded by joinLock_
  std::thread keepaliveThread_;                    // guarded by joinLock_
  std::thread::id recvId_, sendId_, keepaliveId_;  // set before the threads run
};

}  // namespace mux

#endif  // VD_MUX_SESSION_H_
