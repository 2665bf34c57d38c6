/*
 * Exchanges framed messages over a named pipe, either as request and reply or as separate reads
 * and writes. Calls that read, write or inspect the pipe borrow the current connection as a shared
 * pointer, work without the state mutex and hand the pointer back through `release`. Closing
 * detaches the connection, cancels its I/O and waits for those borrowers. A second mutex, held for
 * a whole transaction or write, keeps outgoing frames from mixing. After a failed transaction the
 * connection is dropped, and `connect` must be called again.
 */
#include "service/pipe_client.h"

#include <aclapi.h>

#include <algorithm>
#include <chrono>

#include "service/pipe_frames.h"

namespace corvantis::pipe {

namespace {

constexpr DWORD kClientAccess = 0x120183;  // read control, synchronize, read and write data and attributes
constexpr std::size_t kReplyChunk = 4194304;

FrameReader::Limits replyLimits() {
  FrameReader::Limits limits;
  limits.maxLength = kReplyLimit;
  limits.chunkSize = kReplyChunk;
  return limits;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  alignas(8) unsigned char buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return EqualSid(sid, buffer) != FALSE;
}

}  // namespace

std::shared_ptr<Client::Handle> Client::lease() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return current_;
}

void Client::release(std::shared_ptr<Handle>& handle) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The reset happens under the mutex that `closeIf` waits with, so it cannot miss the wake-up. A
  // lease dropped without `release` would end without waking it.
  handle.reset();
  released_.notify_all();
}

bool Client::connect(const std::wstring& pipeName, std::uint32_t timeoutMs) {
  close();
  const ULONGLONG startTick = GetTickCount64();
  corvantis::Handle pipe;
  for (;;) {
    // Identification level: the service may read who we are, but cannot act as us.
    pipe.reset(CreateFileW(pipeName.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = GetLastError();
    const ULONGLONG elapsed = GetTickCount64() - startTick;
    // Tested only after a failed attempt, so a time-out of 0 still tries once.
    if (elapsed >= timeoutMs) return false;
    const DWORD left = static_cast<DWORD>(timeoutMs - elapsed);
    // WaitNamedPipeW returns at once when no pipe of that name exists, so it serves only the busy
    // case; other errors are retried after a short sleep.
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipeName.c_str(), std::min<DWORD>(left, 2000));
    } else {
      Sleep(std::min<DWORD>(left, 250));
    }
  }
  DWORD mode = PIPE_READMODE_BYTE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  auto handle = std::make_shared<Handle>();
  handle->pipe = std::move(pipe);
  // The events are manual-reset: once set, `cancelEvent` stays set for later waits on this
  // connection too. Separate events for writing and reading let `readMessage` wait while
  // `writeMessage` sends.
  handle->cancelEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  handle->ioEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  handle->readEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!handle->cancelEvent || !handle->ioEvent || !handle->readEvent) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  current_ = std::move(handle);
  connected.store(true);
  return true;
}

bool Client::transact(const proto::Bytes& request, proto::Bytes& reply) {
  std::lock_guard<std::mutex> transaction(transactionMutex_);
  auto handle = lease();
  if (!handle) return false;
  // The connection's own events: one transaction at a time uses them.
  const bool ok = !handle->cancelled.load() &&
                  writeFrame(handle->pipe.get(), request, handle->cancelEvent.get(), handle->ioEvent.get(), -1) &&
                  handle->reader.read(handle->pipe.get(), reply, replyLimits(), handle->cancelEvent.get(),
                                      handle->readEvent.get());
  if (ok) {
    release(handle);
    return true;
  }
  // A reply left half read would be taken for the answer to the next request, so failure closes
  // the connection. The own lease goes first, or `closeIf` would wait five seconds for it.
  // `expected` is only compared, never dereferenced, and spares a connection that another thread
  // opened meanwhile.
  const Handle* expected = handle.get();
  release(handle);
  closeIf(expected);
  return false;
}

// Takes no transaction mutex, so it can block while another thread writes. It shares `reader` and
// `readEvent` with `transact`, so the two must not overlap. A failure leaves the connection for
// the caller to close.
bool Client::readMessage(proto::Bytes& out) {
  auto handle = lease();
  if (!handle) return false;
  const bool ok = !handle->cancelled.load() && handle->reader.read(handle->pipe.get(), out, replyLimits(),
                                                                   handle->cancelEvent.get(), handle->readEvent.get());
  release(handle);
  return ok;
}

bool Client::writeMessage(const proto::Bytes& bytes) {
  std::lock_guard<std::mutex> transaction(transactionMutex_);
  auto handle = lease();
  if (!handle) return false;
  const bool ok = !handle->cancelled.load() &&
                  writeFrame(handle->pipe.get(), bytes, handle->cancelEvent.get(), handle->ioEvent.get(), -1);
  release(handle);
  return ok;
}

void Client::cancel() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!current_) return;
  // The flag stops calls that have not begun their I/O, the event ends waits, and CancelIoEx
  // aborts requests already issued.
  current_->cancelled.store(true);
  SetEvent(current_->cancelEvent.get());
  CancelIoEx(current_->pipe.get(), nullptr);
}

void Client::close() { closeIf(nullptr); }

void Client::closeIf(const Handle* expected) {
  std::shared_ptr<Handle> taken;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!current_ || (expected != nullptr && current_.get() != expected)) return;
    taken = std::move(current_);
    current_.reset();
    connected.store(false);
  }
  taken->cancelled.store(true);
  SetEvent(taken->cancelEvent.get());
  CancelIoEx(taken->pipe.get(), nullptr);
  std::weak_ptr<Handle> watch = taken;
  taken.reset();
  // Wait for the calls still holding the connection to let go, so the pipe is closed on return;
  // a holder that never lets go does not keep us here past five seconds.
  std::unique_lock<std::mutex> lock(stateMutex_);
  // `watch` expires with the last lease, or at once if there is none. Waiting frees the mutex,
  // which `release` needs.
  released_.wait_for(lock, std::chrono::seconds(5), [&] { return watch.expired(); });
}

bool Client::serverIsTrusted() {
  auto handle = lease();
  if (!handle) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool trusted = false;
  if (GetSecurityInfo(handle->pipe.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) == ERROR_SUCCESS) {
    // `owner` points into this descriptor, so it must be compared before the block ends and frees
    // it.
    LocalMemory descriptorOwner(descriptor);
    trusted = owner != nullptr &&
              (isWellKnown(owner, WinLocalSystemSid) || isWellKnown(owner, WinBuiltinAdministratorsSid));
  }
  release(handle);
  return trusted;
}

bool Client::serverProcessId(std::uint32_t& pid) {
  pid = 0;
  auto handle = lease();
  if (!handle) return false;
  ULONG serverPid = 0;
  const bool ok = GetNamedPipeServerProcessId(handle->pipe.get(), &serverPid) != FALSE;
  release(handle);
  pid = serverPid;
  return ok && pid != 0;
}

}  // namespace corvantis::pipe
