/*
 * Signs and checks JSON-object payloads with Ed25519 through libsodium. sign puts a fixed
 * ,"sig":"..." field in front of the closing brace. verify finds that field by its fixed length at
 * the end, rebuilds the bare object and checks the signature over the topic, a newline and that
 * object. Keys travel as Base64 text, and each reader checks the decoded length before a key is
 * used.
 */
#include "monitor/common/payload-signature.h"

#include <QFile>

#include <sodium.h>

namespace PayloadSignature {

namespace {

// verify compares these exact bytes, so the field is found only in the form sign wrote it, with no
// spaces.
constexpr char Field[] = ",\"sig\":\"";
// Base64 of a 64-byte signature.
constexpr int SignatureChars = 88;

// The topic goes first, with a newline, so the same payload signed for one topic fails on any
// other.
QByteArray message(const QString &topic, const QByteArray &bare)
{
    return topic.toUtf8() + '\n' + bare;
}

} // namespace

bool makeKeyPair(QByteArray *secretText, QByteArray *publicText)
{
    // A negative result means libsodium could not start; calling it again after it has started
    // does no harm.
    if (sodium_init() < 0)
        return false;
    QByteArray secret(crypto_sign_SECRETKEYBYTES, '\0');
    QByteArray key(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(key.data()),
                        reinterpret_cast<unsigned char *>(secret.data()));
    *secretText = secret.toBase64();
    *publicText = key.toBase64();
    // Only the raw secret bytes are wiped here; the Base64 text in *secretText stays with the
    // caller.
    sodium_memzero(secret.data(), size_t(secret.size()));
    return true;
}

bool readSecretKey(const QString &path, QByteArray *secret, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    // At most 1024 bytes are read; trimmed drops the line break, leaving the 88 Base64 characters
    // of a 64-byte key.
    const QByteArray text = file.read(1024).trimmed();
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // A bad Base64 text and a key of the wrong length get the same message.
    if (!decoded || decoded.decoded.size() != SecretKeyBytes) {
        *error = QStringLiteral("%1 holds no signing key (frostgauge-monitor --make-key makes one)").arg(path);
        return false;
    }
    *secret = decoded.decoded;
    return true;
}

bool parsePublicKey(const QString &text, QByteArray *key)
{
    // Characters outside Latin-1 become '?', which is not Base64, so the decoding fails.
    auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PublicKeyBytes)
        return false;
    *key = decoded.decoded;
    return true;
}

QByteArray publicKeyText(const QByteArray &secret)
{
    QByteArray key(crypto_sign_PUBLICKEYBYTES, '\0');
    // An empty result means the key has the wrong length or libsodium could not start.
    if (secret.size() != SecretKeyBytes || sodium_init() < 0)
        return QByteArray();
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(key.data()),
                                 reinterpret_cast<const unsigned char *>(secret.constData()));
    return key.toBase64();
}

// "{}" is only two bytes, so it is returned unsigned. {"a":1} becomes {"a":1,"sig":"<88
// characters>"}.
QByteArray sign(const QString &topic, const QByteArray &payload, const QByteArray &secret)
{
    // (An empty object carries nothing: no monitor publishes one.)
    if (secret.size() != SecretKeyBytes || !payload.startsWith('{') || !payload.endsWith('}') || payload.size() < 3)
        return payload;
    const QByteArray signed_ = message(topic, payload);
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(signed_.constData()), quint64(signed_.size()),
                         reinterpret_cast<const unsigned char *>(secret.constData()));
    return payload.left(payload.size() - 1) + Field + signature.toBase64() + "\"}";
}

Check verify(const QString &topic, const QByteArray &payload, const QByteArray &publicKey, QByteArray *bare)
{
    // tail is 90, and fieldChars is 8 because sizeof counts the NUL. A signed payload has at least
    // 99 bytes, the last being the opening brace before the field, and at = size − 98.
    const int tail = SignatureChars + 2; // the signature, its quote and the brace
    const int fieldChars = int(sizeof Field) - 1;
    if (!payload.endsWith("\"}") || payload.size() < tail + fieldChars + 1)
        return Check::Unsigned;
    const int at = payload.size() - tail - fieldChars;
    if (payload.mid(at, fieldChars) != Field)
        return Check::Unsigned;
    auto signature = QByteArray::fromBase64Encoding(payload.mid(payload.size() - tail, SignatureChars),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // The field is there but unusable, so the result is Wrong, not Unsigned.
    if (!signature || signature.decoded.size() != crypto_sign_BYTES || publicKey.size() != PublicKeyBytes)
        return Check::Wrong;
    *bare = payload.left(at) + '}';
    const QByteArray signed_ = message(topic, *bare);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.decoded.constData()),
                                    reinterpret_cast<const unsigned char *>(signed_.constData()),
                                    quint64(signed_.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()))
        != 0)
        return Check::Wrong;
    return Check::Good;
}

} // namespace PayloadSignature
