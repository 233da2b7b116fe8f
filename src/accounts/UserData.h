#pragma once

#include "accounts/Account.h"

#include <cstddef>
#include <string>
#include <string_view>

// Size of an account's UserData file.
constexpr size_t kUserDataSize = 734;
// Longest name, login or password the file holds; longer texts are cut.
constexpr size_t kUserDataMaxText = 31;

// The 734 bytes of the UserData file for account: access, spare, name, login and password (each
// text cut to 31 bytes, the password bytes inverted); every other byte is zero.
std::string encodeUserData(const Account& account);

// Reads access, spare, name and password from the bytes of a UserData file into account; login
// and filesFolder are left alone. Short input reads as if padded with zeros; lengths above 31
// read as 31.
void decodeUserData(std::string_view bytes, Account& account);
