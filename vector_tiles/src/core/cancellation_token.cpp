/*
 * Creates the shared tokens and decides when a joined token counts as cancelled.
 */
#include "core/cancellation_token.h"

namespace vt {

namespace {

// cancel() still sets the inherited flag, but this override ignores it, so no holder can cancel
// the token for the others.
class NeverCancelledToken final : public CancellationToken {
public:
    bool isCancelled() const override { return false; }
};

}  // namespace

CancellationTokenPtr CancellationToken::create() { return std::make_shared<CancellationToken>(); }

const CancellationTokenPtr& CancellationToken::none() {
    static const CancellationTokenPtr token = std::make_shared<NeverCancelledToken>();
    return token;
}

std::shared_ptr<JoinedCancellationToken> JoinedCancellationToken::create() {
    return std::make_shared<JoinedCancellationToken>();
}

void JoinedCancellationToken::join(CancellationTokenPtr member) {
    // Storing none() keeps isCancelled() free of null checks.
    members_.push_back(member ? std::move(member) : none());
}

bool JoinedCancellationToken::isCancelled() const {
    if (cancelled_) return true;
    // Without this test the loop below would find no objection and report cancellation.
    if (members_.empty()) return false;
    for (const auto& member : members_) {
        if (!member->isCancelled()) return false;
    }
    return true;
}

}  // namespace vt
