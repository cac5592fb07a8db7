// Plays a lab's monitor with many instruments for the archive benchmark: its
// status online, then for SECONDS one reading per instrument and period,
// published as a monitor publishes them (QoS 1, retained, rising seq); with a
// key file (frostgauge-monitor --make-key), signed as a monitor signs them.
//
// Usage: frostgauge-bench-remote-publisher PORT PREFIX CLIENT_ID INSTRUMENTS SECONDS [PERIOD_MS [KEY_FILE]]

#include "monitor/common/payload-signature.h"

#include <mosquitto.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

int main(int argc, char *argv[])
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s PORT PREFIX CLIENT_ID INSTRUMENTS SECONDS [PERIOD_MS [KEY_FILE]]\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]);
    const std::string prefix = argv[2];
    const std::string clientId = argv[3];
    const int instruments = atoi(argv[4]);
    const int seconds = atoi(argv[5]);
    // One reading per instrument per second by default; KEY_FILE is read only when PERIOD_MS is
    // given as well.
    const int periodMs = argc > 6 ? atoi(argv[6]) : 1000;
    QByteArray secret;
    QString problem;
    if (argc > 7 && !PayloadSignature::readSecretKey(QString::fromLocal8Bit(argv[7]), &secret, &problem)) {
        fprintf(stderr, "%s\n", qPrintable(problem));
        return 2;
    }
    mosquitto_lib_init();
    mosquitto *client = mosquitto_new((clientId + "-bench").c_str(), true, nullptr);
    // Up to 1000 QoS 1 messages may await acknowledgement at once, so a tick's burst across many
    // instruments is not held back.
    mosquitto_max_inflight_messages_set(client, 1000);
    // loop_start runs the network traffic on its own thread, so the loop below only queues
    // messages.
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(client)) {
        fprintf(stderr, "cannot reach the broker\n");
        return 1;
    }
    const std::string status = prefix + "/monitor/" + clientId + "/status";
    // The retained status goes out before any reading; 6 is the length of "online".
    mosquitto_publish(client, nullptr, status.c_str(), 6, "online", 1, true);
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    long long seq = 0;
    long long sent = 0;
    // Ticks run while tick × period stays under the duration: 10 s at 250 ms gives 40 ticks. seq
    // rises once per tick and is shared by every instrument in it.
    for (int tick = 0; tick * periodMs < seconds * 1000; ++tick) {
        ++seq;
        // All readings of one tick carry the same wall-clock time: whole seconds as UTC text, with
        // the milliseconds appended.
        const long long nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const time_t whole = time_t(nowMs / 1000);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", gmtime(&whole));
        for (int i = 0; i < instruments; ++i) {
            char topic[256];
            char payload[128];
            snprintf(topic, sizeof topic, "%s/cryo%d/temperature", prefix.c_str(), i + 1);
            // The value moves around 4.2 K by at most 0.01 K, and each instrument is offset in
            // phase by its index.
            const int length = snprintf(payload, sizeof payload, "{\"time\":\"%s.%03dZ\",\"kelvin\":%.3f,\"seq\":%lld}",
                                        stamp, int(nowMs % 1000), 4.2 + 0.01 * std::sin(seq / 10.0 + i), seq);
            // Without a key the payload goes out as formatted; with one, in its signed form.
            const QByteArray sentPayload =
                secret.isEmpty()
                    ? QByteArray(payload, length)
                    : PayloadSignature::sign(QString::fromLatin1(topic), QByteArray(payload, length), secret);
            while (mosquitto_publish(client, nullptr, topic, sentPayload.size(), sentPayload.constData(), 1, true)
                   == MOSQ_ERR_OVERSIZE_PACKET)
                ;
            ++sent;
        }
        // Sleeping until an absolute point keeps the ticks on schedule however long the publishing
        // took; a tick that overran starts the next at once.
        std::this_thread::sleep_until(begin + std::chrono::milliseconds((tick + 1) * periodMs));
    }
    // A second's grace lets the network thread send what is still queued before the disconnect.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    // sent counts publish calls, not acknowledged deliveries.
    printf("%lld readings of %d instruments\n", sent, instruments);
    return 0;
}
