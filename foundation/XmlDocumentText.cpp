#include "foundation/XmlDocumentText.h"

namespace DataTypes {

bool PrintReadableDocument(const tinyxml2::XMLDocument& doc, const char* root, std::string* text)
{
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    text->assign(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
    tinyxml2::XMLDocument check;
    return check.Parse(text->data(), text->size()) == tinyxml2::XML_SUCCESS &&
           check.FirstChildElement(root) != nullptr;
}

} // namespace DataTypes
