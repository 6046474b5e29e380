#pragma once
// The service's password hash: PBKDF2-HMAC-SHA256 (RFC 8018) of the password's
// UTF-8 bytes with a salt, by OpenSSL's implementation, which keeps the keyed
// hash states between iterations and so costs a fraction of a generic one for
// the same result: hashes stored by any correct PBKDF2 stay valid.

#include <QByteArray>

namespace thxservice {

// `length` bytes of key; empty when the arguments are out of range (no iterations, no length).
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length = 32);

// Frees what OpenSSL keeps for the calling thread (its error queue and the like); a later hash on
// the thread sets it up again. Threads that end without their exit handlers having run by the time
// the process ends would otherwise leave it behind.
void releaseHashThreadState();

}  // namespace thxservice
