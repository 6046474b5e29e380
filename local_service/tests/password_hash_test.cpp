// The service's password hash is PBKDF2-HMAC-SHA256: the published test vectors, and a hash
// stored by the earlier implementation (Qt's) with the service's own salt, length and count
// still matches, so accounts made before keep signing in.

#include "password_hash.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <gtest/gtest.h>

namespace {

TEST(ServicePasswordHash, GivesThePublishedPbkdf2Sha256Vectors) {
    struct Vector {
        QByteArray password, salt;
        int iterations;
        int length;
        QByteArray hex;
    };
    const Vector vectors[] = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // The vectors of RFC 6070 with SHA-256 in place of SHA-1.
        {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, 16, "89b69d0516f829893c696226650a8687"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(thxservice::pbkdf2Sha256(v.password, v.salt, v.iterations, v.length).toHex(), v.hex)
            << v.password.toStdString() << ' ' << v.iterations;
}

TEST(ServicePasswordHash, MatchesAHashStoredByTheEarlierImplementation) {
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    // A password beyond ASCII and longer than a SHA-256 block, as its UTF-8 bytes.
    const QByteArray password = QStringLiteral(
                                    "Tauchgang am Riff, 18 m tief – Sicht gut, Strömung schwach, "
                                    "kein Problem.")
                                    .toUtf8();
    for (const int iterations : {1, 1000, 120000}) {
        const QByteArray stored =
            QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, iterations, 32);
        EXPECT_EQ(thxservice::pbkdf2Sha256(password, salt, iterations), stored) << iterations;
    }
}

TEST(ServicePasswordHash, RefusesCountsAndLengthsOutOfRange) {
    EXPECT_TRUE(thxservice::pbkdf2Sha256("password", "salt", 0).isEmpty());
    EXPECT_TRUE(thxservice::pbkdf2Sha256("password", "salt", -5).isEmpty());
    EXPECT_TRUE(thxservice::pbkdf2Sha256("password", "salt", 1, 0).isEmpty());
}

}  // namespace
