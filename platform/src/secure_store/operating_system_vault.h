#pragma once
// The session vault over the OS keyring (QtKeychain): one entry under the
// application's service name. When no keyring answers (none installed, or no
// session to reach it), the entry lives in memory for the rest of the process.

#include "secure_store/session_vault.h"

#include <memory>

namespace platform {

class OperatingSystemVault : public SessionVault {
public:
    // `entry` names the one key this vault reads and writes.
    explicit OperatingSystemVault(QString entry, QString service = QStringLiteral("Thalassix"));

    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<void> write(QString text) override;
    QCoro::Task<void> remove() override;

    // Whether the keyring was missing and the memory fallback is in use.
    bool usesMemoryFallback() const noexcept { return fallback_ != nullptr; }

private:
    QString entry_;
    QString service_;
    std::shared_ptr<MemoryVault> fallback_;
    bool answered_ = false;  // the keyring has answered once; its failures are real from then on
};

}  // namespace platform
