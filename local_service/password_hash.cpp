/*
 * Derives password keys with a single OpenSSL call that writes straight into the returned array,
 * and lets a thread drop its OpenSSL state.
 */
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace thxservice {

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length) {
    if (iterations < 1 || length < 1) return {};
    QByteArray key(length, Qt::Uninitialized);
    const int done = PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                                       reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                                       iterations, EVP_sha256(), length, reinterpret_cast<unsigned char*>(key.data()));
    // OpenSSL returns 1 on success; otherwise the key, allocated uninitialised, is discarded for
    // an empty array.
    return done == 1 ? key : QByteArray();
}

void releaseHashThreadState() { OPENSSL_thread_stop(); }

}  // namespace thxservice
