#include "secure_store/session_vault.h"

namespace platform {

QCoro::Task<std::optional<QString>> MemoryVault::read() {
    if (failReads) throw VaultError(QStringLiteral("read refused"));
    // A copy on purpose: QCoro's co_return moves from a non-const lvalue.
    std::optional<QString> copy = text_;
    co_return copy;
}

QCoro::Task<void> MemoryVault::write(QString text) {
    if (failWrites) throw VaultError(QStringLiteral("write refused"));
    text_ = std::move(text);
    co_return;
}

QCoro::Task<void> MemoryVault::remove() {
    if (failRemovals) throw VaultError(QStringLiteral("delete refused"));
    text_.reset();
    co_return;
}

}  // namespace platform
