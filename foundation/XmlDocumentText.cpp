/*
 * Prints a tinyxml2 document to text and judges whether that text may be written out.
 * PrintReadableDocument prints, optionally checks the characters, then parses the result again and
 * looks for the root. The character check is one pass over the bytes that decodes each UTF-8
 * sequence and tests the code point it yields.
 */
#include "foundation/XmlDocumentText.h"

namespace DataTypes {

namespace {

std::string Printed(const tinyxml2::XMLDocument& doc)
{
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize counts the terminating zero, which must not become part of the string.
    return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

} // namespace

bool PrintReadableDocument(const tinyxml2::XMLDocument& doc, const char* root, std::string* text,
                           bool requireXmlText)
{
    *text = Printed(doc);
    // By now *text is already replaced, so it holds the printed document even when the result is
    // false.
    if (requireXmlText && !IsXmlText(*text)) {
        return false;
    }
    tinyxml2::XMLDocument check;
    return check.Parse(text->data(), text->size()) == tinyxml2::XML_SUCCESS &&
           check.FirstChildElement(root) != nullptr;
}

bool IsXmlText(const tinyxml2::XMLDocument& doc)
{
    return IsXmlText(Printed(doc));
}

bool IsXmlText(const char* text, std::size_t length)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = at + length;
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80) {
            if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') {
                return false;
            }
            continue;
        }
        int more = 0;
        char32_t code = 0;
        char32_t least = 0;
        // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
            code = lead & 0x1fu;
            least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            code = lead & 0x0fu;
            least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            code = lead & 0x07u;
            least = 0x10000;
        } else {
            return false;  // a continuation byte without its lead, or a lead no character has
        }
        // Checked before the loop below, which reads its bytes without testing against end.
        if (end - at < more) {
            return false;
        }
        for (int i = 0; i < more; ++i) {
            const unsigned char next = *at++;
            if ((next & 0xc0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3fu);
        }
        // The bytes e2 82 ac build 0x2, 0x82, then 0x20ac, which passes; e0 80 80 builds 0, below
        // least 0x800, and is refused as overlong.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfffe ||
            code == 0xffff) {
            return false;
        }
    }
    return true;
}

} // namespace DataTypes
