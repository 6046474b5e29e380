#pragma once
// Cooperative cancellation: whoever starts an operation hands it a token, and the operation
// looks at it at its own checkpoints. Tokens are shared objects; nothing is interrupted.
// Used on the user-interface thread only.

#include <memory>
#include <vector>

namespace vt {

class CancellationToken;
using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

class CancellationToken {
public:
    CancellationToken() = default;
    CancellationToken(const CancellationToken&) = delete;
    CancellationToken& operator=(const CancellationToken&) = delete;
    virtual ~CancellationToken() = default;

    static CancellationTokenPtr create();
    // The one token of the process that is never cancelled; stands in where a caller gives none.
    static const CancellationTokenPtr& none();

    // Idempotent; the flag is never reset and nobody is notified.
    void cancel() { cancelled_ = true; }
    virtual bool isCancelled() const { return cancelled_; }

protected:
    bool cancelled_ = false;
};

// Cancelled by cancel(), or once every member is cancelled (asked at the time of the question).
// Without members it is not cancelled. Members are never removed.
class JoinedCancellationToken : public CancellationToken {
public:
    static std::shared_ptr<JoinedCancellationToken> create();

    // Adds a member; an absent token counts as CancellationToken::none().
    void join(CancellationTokenPtr member);
    const std::vector<CancellationTokenPtr>& members() const { return members_; }
    bool isCancelled() const override;

private:
    std::vector<CancellationTokenPtr> members_;
};

}  // namespace vt
