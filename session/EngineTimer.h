#pragma once
#include <QObject>
#include <QTimer>

#include "platform/TimerSource.h"

namespace kv {

// A timer of the engine with QTimer's interface: the event loop's own, or one that a
// TimerSource drives in virtual time. Repeating unless made single-shot.
class EngineTimer : public QObject {
    Q_OBJECT
  public:
    EngineTimer();
    ~EngineTimer() override;

    void setSingleShot(bool once);
    void start(int ms);
    void stop();
    bool isActive() const;
    int interval() const { return m_nMs; }
    // From now on the source drives it (the event loop when null); a running timer goes on
    // there with its interval from the start.
    void UseSource(kv::TimerSource* source);

  signals:
    void timeout();

  private:
    void Fire();

    QTimer m_qt;
    kv::TimerSource* m_source = nullptr;
    kv::TimerSource::Id m_armed = 0;  // the source's arming; 0 for none
    bool m_bSingleShot = false;
    int m_nMs = 0;
};

}  // namespace kv
