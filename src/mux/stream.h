// One logical stream of a multiplexer session: ordered, flow-controlled bytes
// in both directions, with half close, reset and deadlines. A Stream stands
// wherever a connection is expected (it is an base::Conn).
//
// Threading: any thread may call any member at any time. Reads of one stream
// are serialised by recv_lock_ and whole Writes by send_lock_; Close may race
// with both. Lock order: control_hdr_lock_ > state_lock_, send_lock_ > state_lock_,
// state_lock_ > recv_lock_, state_lock_ > the session's stream_lock_; loan_lock_ is a
// leaf. The receive thread writes to the socket too, but only when that
// cannot block: the window update for a lent read buffer and data from a
// writer's loan (see below).
#ifndef VD_MUX_STREAM_H_
#define VD_MUX_STREAM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "mux/frame.h"
#include "mux/session.h"
#include "mux/sync.h"
#include "base/conn.h"

namespace mux {

class Stream : public base::Conn {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // Reads up to `n` bytes, waiting until data is there. Returns 0 (end of
  // stream) once the buffered data is read after the peer's FIN, a local
  // Close or the end of the session; ErrConnectionReset after a reset;
  // ErrTimeout when the read deadline passes. `n` == 0 returns 0 at once.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Writes all `n` bytes or fails. `p` is not read after Write returns,
  // whatever the outcome: a frame that must still go out then is sent from
  // a copy.
  base::Status Write(const char* p, size_t n) override;
  // As Write, also reporting how many bytes were confirmed written to the
  // connection before a failure.
  base::Status Write(const char* p, size_t n, size_t* written);
  // Half-closes the stream (sends FIN). Later Writes fail with
  // ErrStreamClosed; Reads return data already buffered, then end of stream.
  // Always succeeds; a second Close sends nothing.
  base::Status Close() override;
  // Resets the stream (sends RST): every wait of either side on it ends,
  // later Reads and Writes fail with ErrConnectionReset, and data the peer
  // still sends is discarded. Used when this side stops reading before the
  // peer has finished writing. Always succeeds; does nothing on a stream
  // that has ended already.
  base::Status Reset() override;

  // Deadlines apply to waits in progress and to later ones; a zero Deadline
  // removes the deadline. All three always succeed.
  base::Status SetDeadline(Deadline t);
  base::Status SetReadDeadline(Deadline t);
  base::Status SetWriteDeadline(Deadline t);

  // Frees the receive buffer when it holds no unread data.
  void Shrink();

  // The owner handle of the session, or null once it has gone away.
  std::shared_ptr<mux::Session> Session() const;
  uint32_t StreamID() const { return id_; }
  NetAddr LocalAddr() const;
  NetAddr RemoteAddr() const;

 private:
  friend class mux::Session;
  friend struct SessionTestPeer;

  Stream(std::shared_ptr<mux::Session> session, uint32_t id, StreamState state);

  uint16_t SendFlags();  // caller holds no lock; takes state_lock_
  // Sends the SYN or ACK that is due, or a window update once the deficit
  // reaches half the maximum window; waits until written when `wait`.
  base::Status SendWindowUpdate(bool wait = true);
  // The receive thread's window update after it filled a lent buffer: sent
  // only when it can go out at once (socket idle, control_hdr_lock_ free), as
  // the reader's own update after its read covers every other case. A
  // stream that lends buffers was opened or accepted, so its SYN or ACK is
  // out and the update carries no flags.
  void OfferWindowUpdate();
  // The receive thread, after a window update: writes from a waiting
  // writer's loan while the window and the idle socket allow. True when the
  // loan stays lent for the next update (the writer sleeps on).
  bool ServeLoan();
  void SendClose();
  void ForceClose();
  base::Status ProcessFlags(uint16_t flags);
  void NotifyWaiting();
  // A data frame of `payload` bytes is going out or coming in: a large one
  // extends the session's spin horizon.
  void NoteFrame(size_t payload);
  base::Status IncrSendWindow(const Header& hdr, uint16_t flags);
  base::Status ReadData(const Header& hdr, uint16_t flags, BufferedReader& reader);
  // Reads the frame's payload into the receive buffer (or a waiting
  // reader's buffer), within the receive window.
  base::Status StoreData(const Header& hdr, BufferedReader& reader);
  // Sends one data frame of up to the send window, waiting for window; sets
  // its payload size, and when it had to queue, the queued item (else null)
  // and the deadline of its wait. While out of window the receive thread
  // may write several frames from a loan: `*n` is then their total, also
  // when the loan ended in a failure.
  base::Status WriteFrame(const char* p, size_t size, SendItemPtr* queued, size_t* n,
                     SteadyTime* deadline);
  struct ReadTarget;
  // Fills a waiting reader's buffer with the available bytes of the frame
  // whose `*length` payload bytes come next, then of further plain data
  // frames of this stream already there; leaves in `*length` what of the
  // current frame did not fit or had not arrived.
  base::Status FillTarget(ReadTarget* target, uint32_t* length, BufferedReader& reader);
  // The reader takes its lent buffer back, waiting out a fill in progress
  // (asking it to end when its deadline passes, `timed_out` says it has, or
  // the stream ends); the number of bytes put in.
  size_t Reclaim(ReadTarget* lent, bool timed_out);
  bool BufferedEmpty();  // takes recv_lock_

  // Constant after construction.
  const std::shared_ptr<mux::Session> session_;
  const uint32_t id_;

  std::atomic<uint32_t> recv_window_{kInitialStreamWindow};
  std::atomic<uint32_t> send_window_{kInitialStreamWindow};
  std::atomic<int64_t> read_deadline_{0};   // steady-clock nanoseconds; 0 none
  std::atomic<int64_t> write_deadline_{0};  // steady-clock nanoseconds; 0 none

  std::mutex state_lock_;
  StreamState state_;  // guarded by state_lock_

  // Received, unread bytes are recv_buf_[recv_start_, recv_end_). The receive
  // thread appends past recv_end_ without holding recv_lock_ while recv_writing_
  // is set; readers only move recv_start_, so the storage never moves under it.
  std::mutex recv_lock_;
  std::vector<char> recv_buf_;  // guarded by recv_lock_; empty until data arrives
  size_t recv_start_ = 0;       // guarded by recv_lock_
  size_t recv_end_ = 0;         // guarded by recv_lock_
  bool recv_writing_ = false;   // guarded by recv_lock_

  // A reader that found nothing buffered lends its destination: the receive
  // thread puts the next frame's payload straight into it (one copy fewer),
  // with the plain data frames of the stream right behind it, and sends the
  // window updates those bytes earn, so neither waits for the reader to be
  // scheduled. The reader takes the target back before it returns, waiting
  // out a fill in progress; a fill waits for the rest of a frame that has
  // begun to arrive, but ends at once when the reader sets `abandon`
  // (deadline passed, stream ended), the rest of the frame then going to
  // recv_buf_.
  struct ReadTarget {
    char* buf;
    size_t n;
    size_t got = 0;
    bool filling = false;
    std::atomic<bool> abandon{false};  // the reader asks the fill to end
  };
  ReadTarget* target_ = nullptr;        // guarded by recv_lock_; a waiting reader's
  std::condition_variable target_done_;  // with recv_lock_: a fill has ended

  // A writer out of window lends the rest of its bytes: the receive thread
  // writes them as window updates arrive, without waiting for the writer to
  // be scheduled. The writer takes the loan back when woken, waiting out a
  // write in progress, which never blocks; only then may `p` go back to the
  // caller. loan_lock_ is a leaf: a loan is served with it released.
  struct WriteLoan {
    const char* p = nullptr;
    size_t n = 0;
    size_t sent = 0;    // bytes of committed frames written from the loan
    base::Status err;   // the failure that stopped it
    bool busy = false;  // the receive thread is writing from it
  };
  std::mutex loan_lock_;
  WriteLoan* loan_ = nullptr;         // guarded by loan_lock_
  std::condition_variable loan_done_;  // with loan_lock_: a write from a loan ended

  std::mutex control_hdr_lock_;  // held while a window update or FIN is sent
  std::mutex send_lock_;        // held for the whole of one Write

  Notifier recv_notify_ch_;
  Notifier send_notify_ch_;
  // Whether this stream's readers wait briefly enough to spin for data.
  SpinGate read_gate_;
};

}  // namespace mux

#endif  // VD_MUX_STREAM_H_
