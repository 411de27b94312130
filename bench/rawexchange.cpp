// The one-shot baseline: the least a program can do for one reading. One UDP
// socket, the panel's 5-byte request to ADDRESS:2345, one wait of at most
// 200 ms for the reply; exit 0 when 9 or 10 bytes came. No options, no
// output, no resolving.
//
//   bench_rawexchange ADDRESS

#include "link/udpsocket.h"

#include <arpa/inet.h>
#include <cstdint>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(2345);
    if (inet_pton(AF_INET, argv[1], &device.sin_addr) != 1)
        return 2;
    const UdpSocket socket = UdpSocket::Create();
    const std::uint8_t request[5] = {0x00, 0x06, 0x5B, 0x4F, 0x66};
    if (!socket.sendTo(device, request, sizeof request))
        return 1;
    std::uint8_t reply[10];
    const ReceivedDatagram received = socket.receive(reply, sizeof reply, 200);
    return received.length >= 9 ? 0 : 1;
}
