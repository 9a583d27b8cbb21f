#pragma once
#include <QSocketNotifier>
#include <memory>

#include "platform/Net.h"

namespace kv {

class CTransferDlg;

enum SocketRole : int { ROLE_CONTROL = 0, ROLE_TCP_DATA = 1, ROLE_TCP_LISTEN = 2 };

// A non-blocking socket whose readiness arrives on the GUI thread and is routed to the owner by
// role: waiting datagrams or stream data call OnReceive, a pending connection OnAccept.
class CSessionSocket {
  public:
    CSessionSocket() = default;
    virtual ~CSessionSocket() = default;
    CSessionSocket(const CSessionSocket&) = delete;
    CSessionSocket& operator=(const CSessionSocket&) = delete;

    void SetOwner(CTransferDlg* owner, int role);
    // Takes the descriptor and starts watching it.
    void Attach(kv::Fd fd);
    void Close();
    bool IsOpen() const { return m_fd.IsOpen(); }
    int Handle() const { return m_fd.Get(); }

    virtual void OnReceive(int nErrorCode);
    virtual void OnAccept(int nErrorCode);

  private:
    static constexpr int NOTIFICATIONS_PER_WAKEUP = 64;
    bool Readable() const;

    CTransferDlg* m_pOwner = nullptr;
    int m_nRole = -1;
    kv::Fd m_fd;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace kv
