/*
 * Maps each UTF-16 unit to one byte and back, keeping the length.
 */
#include "widgets/text8.h"

std::string To8Bit(const QString &text)
{
    std::string bytes;
    bytes.reserve(std::size_t(text.size()));
    for (const QChar c : text)
        bytes += c.unicode() <= 0xFF ? char(c.unicode()) : '?';
    return bytes;
}

QString From8Bit(const std::string &text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}
