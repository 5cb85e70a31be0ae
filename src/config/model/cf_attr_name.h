// Attribute names of module definitions: the size of every name and token
// buffer of the configuration text readers, and the plain name of a
// module-qualified attribute.
#pragma once

// Every caller passes destinations of this size.
enum { CF_TEXT_TOKEN_MAX = 4096 };

// The part of name after its last '/' into out (CF_TEXT_TOKEN_MAX bytes);
// a final double quote is dropped unless the part begins with one.
void cf_strip_attr_qualifier(const char* name, char* out);
