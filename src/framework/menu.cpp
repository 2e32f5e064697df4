/*
 * Builds menu item values, changes items of a running application through its core, and turns
 * written accelerators into the forms GTK uses. The factories fill a default MenuItem with the
 * fields their kind needs and leave the rest at their defaults. gtk_accelerator gives the form GTK
 * parses, accelerator_label the text a person reads. Both go through parse_accelerator, so they
 * accept and reject the same input: it splits off the modifiers and has key_name turn the last
 * part into GTK's key name, which key_label turns back into readable text.
 */
#include "framework/menu.h"

#include <cctype>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/detail/core.h"

namespace quenderly::framework {

MenuItem MenuItem::separator()
{
    // The defaults already describe a separator, because kind starts as Kind::Separator; a new
    // default there would change what this returns.
    return MenuItem {};
}

// Without a text the item's text stays empty. The id stays empty too, since standard_item tells
// which item this is.
MenuItem MenuItem::standard(StandardItem item, std::optional<std::string> text)
{
    MenuItem made;
    made.kind = Kind::Standard;
    made.standard_item = item;
    made.text = text.value_or("");
    return made;
}

MenuItem MenuItem::custom(std::string id, std::string text, std::optional<std::string> accelerator)
{
    MenuItem made;
    made.kind = Kind::Custom;
    made.id = std::move(id);
    made.text = std::move(text);
    made.accelerator = std::move(accelerator);
    return made;
}

MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items)
{
    MenuItem made;
    made.kind = Kind::Submenu;
    made.id = std::move(id);
    made.text = std::move(text);
    made.items = std::move(items);
    return made;
}

Result<void> set_menu_item_text(App const& app, std::string_view id, std::string text)
{
    // The lambda refers to the local text and moves it out, so it has to run before this function
    // returns, and only once.
    return app.core().change_menu_item(id, [&](MenuItem& item) { item.text = std::move(text); });
}

Result<void> set_menu_item_enabled(App const& app, std::string_view id, bool enabled)
{
    return app.core().change_menu_item(id, [&](MenuItem& item) { item.enabled = enabled; });
}

namespace {

// The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
// char can hold for a non-ASCII byte.
bool same_word(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// GTK's name for a key written as the accelerator syntax writes it.
std::optional<std::string> key_name(std::string_view key)
{
    // Case does not count here, so "esc" and "Escape" both give "Escape". "Plus" exists beside "+"
    // so that the key can be written without doubling the sign.
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        { "=", "equal" }, { "Plus", "plus" }, { "+", "plus" }, { "-", "minus" }, { ",", "comma" },
        { ".", "period" }, { "/", "slash" }, { "\\", "backslash" }, { ";", "semicolon" },
        { "'", "apostrophe" }, { "`", "grave" }, { "[", "bracketleft" }, { "]", "bracketright" },
        { "Space", "space" }, { "Enter", "Return" }, { "Return", "Return" }, { "Tab", "Tab" },
        { "Escape", "Escape" }, { "Esc", "Escape" }, { "Backspace", "BackSpace" }, { "Delete", "Delete" },
        { "Up", "Up" }, { "Down", "Down" }, { "Left", "Left" }, { "Right", "Right" },
        { "Home", "Home" }, { "End", "End" }, { "PageUp", "Page_Up" }, { "PageDown", "Page_Down" },
    };
    for (auto const& [written, name] : named) {
        if (same_word(key, written))
            return std::string(name);
    }
    // A letter or digit is its own name in lower case: "O" gives "o", so a written capital does
    // not imply Shift.
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    // A lone "f" was already taken as a letter above. The length limit leaves one or two digits,
    // so std::stoi can neither throw nor overflow. "F05" gives "F5", while "F0" and "F25" fall
    // through to nullopt.
    if (key.size() >= 2 && key.size() <= 3 && (key[0] == 'F' || key[0] == 'f')) {
        auto digits = key.substr(1);
        bool numeric = std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        if (numeric) {
            int number = std::stoi(std::string(digits));
            if (number >= 1 && number <= 24)
                return fmt::format("F{}", number);
        }
    }
    return std::nullopt;
}

// An accelerator taken apart: its modifiers and GTK's name for its key.
struct Accelerator {
    bool control { false };
    bool shift { false };
    bool alt { false };
    bool super { false };
    std::string key;
};

// Takes modifiers off the front until only the key is left: "CmdOrCtrl+Shift+O" shrinks to
// "Shift+O", then to "O". Each modifier just sets a flag, so their order and repetition make no
// difference.
Result<Accelerator> parse_accelerator(std::string_view accelerator)
{
    Accelerator parsed;
    std::string_view rest = accelerator;
    for (;;) {
        // A "+" that is the last character is the key itself ("CmdOrCtrl++").
        auto plus = rest.find('+');
        if (plus == std::string_view::npos || plus + 1 == rest.size())
            break;
        auto modifier = rest.substr(0, plus);
        rest.remove_prefix(plus + 1);
        // The Cmd spellings set the same flag as the Ctrl ones, so "Cmd+Q" and "Ctrl+Q" give the
        // same result.
        if (same_word(modifier, "CmdOrCtrl") || same_word(modifier, "CommandOrControl") || same_word(modifier, "Ctrl")
            || same_word(modifier, "Control") || same_word(modifier, "Cmd") || same_word(modifier, "Command"))
            parsed.control = true;
        else if (same_word(modifier, "Shift"))
            parsed.shift = true;
        else if (same_word(modifier, "Alt") || same_word(modifier, "Option"))
            parsed.alt = true;
        else if (same_word(modifier, "Super"))
            parsed.super = true;
        else
            return fail(ErrorCode::Invalid, fmt::format("unknown modifier \"{}\" in the accelerator \"{}\"", modifier, accelerator));
    }
    // Only an empty accelerator gets here, as the loop leaves at least one character behind each
    // modifier it removes. "Ctrl+" stops the loop with rest still "Ctrl+" and fails below as an
    // unknown key.
    if (rest.empty())
        return fail(ErrorCode::Invalid, fmt::format("the accelerator \"{}\" has no key", accelerator));
    auto key = key_name(rest);
    if (!key)
        return fail(ErrorCode::Invalid, fmt::format("unknown key \"{}\" in the accelerator \"{}\"", rest, accelerator));
    parsed.key = std::move(*key);
    return parsed;
}

// How GTK's menus write a key: the character it types, upper-cased, else its name.
std::string key_label(std::string const& key)
{
    // Keyed by the names key_name returns, so a new name there may need a label here. Longer names
    // without an entry, such as "F5" or "Tab", are shown as they are.
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        { "equal", "=" }, { "plus", "+" }, { "minus", "-" }, { "comma", "," }, { "period", "." }, { "slash", "/" },
        { "backslash", "Backslash" }, { "semicolon", ";" }, { "apostrophe", "'" }, { "grave", "`" },
        { "bracketleft", "[" }, { "bracketright", "]" }, { "space", "Space" }, { "BackSpace", "Backspace" },
        { "Page_Up", "Page Up" }, { "Page_Down", "Page Down" },
    };
    for (auto const& [name, label] : labels) {
        if (key == name)
            return std::string(label);
    }
    if (key.size() == 1)
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    return key;
}

} // namespace

Result<std::string> gtk_accelerator(std::string_view accelerator)
{
    auto parsed = parse_accelerator(accelerator);
    if (!parsed)
        return tl::unexpected(parsed.error());
    // The modifiers come out in this fixed order: "Shift+Ctrl+Space" gives
    // "<Control><Shift>space".
    return fmt::format("{}{}{}{}{}", parsed->control ? "<Control>" : "", parsed->shift ? "<Shift>" : "",
        parsed->alt ? "<Alt>" : "", parsed->super ? "<Super>" : "", parsed->key);
}

Result<std::string> accelerator_label(std::string_view accelerator)
{
    // Goes through GTK's key name and back, which evens out the spellings: "ctrl+pageup" becomes
    // "Page_Up" with control set, then "Ctrl+Page Up".
    auto parsed = parse_accelerator(accelerator);
    if (!parsed)
        return tl::unexpected(parsed.error());
    // GTK's order of the modifiers, whatever the written one.
    return fmt::format("{}{}{}{}{}", parsed->shift ? "Shift+" : "", parsed->control ? "Ctrl+" : "",
        parsed->alt ? "Alt+" : "", parsed->super ? "Super+" : "", key_label(parsed->key));
}

} // namespace quenderly::framework
