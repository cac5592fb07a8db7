#pragma once

// Signed payloads, so that an archive takes a source's readings, alarms,
// notes and answers from that source only, whatever else can publish on the
// broker. A source signs with its own Ed25519 key (libsodium); the archive
// holds the source's public key. A signature covers the topic and the
// payload, so a signed message cannot be moved to another topic:
//
//   {"time":"...","kelvin":4.213,"seq":17,"store":"...","sig":"BASE64"}
//
// The signature is the last field of the JSON object, over
// TOPIC "\n" PAYLOAD-WITHOUT-IT (the object as it was before ,"sig":... was
// put in front of its closing brace). Readers that know nothing of it see one
// field more. Payloads that are not JSON objects (the status words that Home
// Assistant reads, and the Last Will) are not signed.

#include <QByteArray>
#include <QString>

namespace PayloadSignature {

// The key file holds the secret key in Base64 on one line; public_key= the public one.
constexpr int SecretKeyBytes = 64;
constexpr int PublicKeyBytes = 32;

// A new key pair, as the key file and public_key= hold them.
bool makeKeyPair(QByteArray *secretText, QByteArray *publicText);
// The secret key of a key file; false with the reason.
bool readSecretKey(const QString &path, QByteArray *secret, QString *error);
// The public key of public_key=; false when it is not 32 bytes in Base64.
bool parsePublicKey(const QString &text, QByteArray *key);
// The public key that goes with a secret one, as public_key= takes it.
QByteArray publicKeyText(const QByteArray &secret);

// A JSON object's payload with its signature; another payload as it is.
QByteArray sign(const QString &topic, const QByteArray &payload, const QByteArray &secret);

enum class Check { Good, Unsigned, Wrong };
// Whether payload carries a good signature of topic by publicKey; *bare: the
// payload without it.
Check verify(const QString &topic, const QByteArray &payload, const QByteArray &publicKey, QByteArray *bare);

} // namespace PayloadSignature
