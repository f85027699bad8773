// The shells' completion scripts, made from the option table.

#include "cli/OptionTable.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace ravix::cli {
namespace {

// The help as one line: the shells show it beside the option.
std::string OneLine(std::string_view text) {
    // Each line break becomes one space and the rest is kept; for example "a\nb" gives "a b".
    std::string line(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

// The names an option is given by in a bash case pattern: "-d|--dir".
std::string CasePattern(const TOptionRow& option) {
    std::string pattern;
    // A Short of 0 means the option has no letter, so only "--long" is produced, for example
    // "--json".
    if (option.Short != 0) {
        pattern = std::string("-") + option.Short + "|";
    }
    return pattern + "--" + std::string(option.Long);
}

// Sorts the options by value kind into three "|"-joined case patterns: folders, files, and free
// text. Each Words option gets its own case arm offering its fixed words. Every option name also
// goes into words, which is offered when the word being completed starts with '-'.
std::string BashScript() {
    std::string directories;
    std::string files;
    std::string others;
    std::string words;
    std::string choices;
    for (const TOptionRow& option : OptionTable()) {
        words += (words.empty() ? "--" : " --") + std::string(option.Long);
        if (option.Short != 0) {
            words += std::string(" -") + option.Short;
        }
        // list stays null for flags and for Words options, so neither joins a pattern.
        std::string* list = nullptr;
        switch (option.Kind) {
        case TValueKind::None:
            break;
        case TValueKind::Directory:
            list = &directories;
            break;
        case TValueKind::File:
            list = &files;
            break;
        case TValueKind::Text:
            list = &others;
            break;
        case TValueKind::Words:
            choices += "        " + CasePattern(option) + ")\n            COMPREPLY=($(compgen -W '" +
                       std::string(option.Words) + "' -- \"$cur\"))\n            return ;;\n";
            break;
        }
        if (list != nullptr) {
            *list += (list->empty() ? "" : "|") + CasePattern(option);
        }
    }
    // In the script, the previous word decides what is offered. After a folder or file option, the
    // matching names are completed. After a Words option, its words are completed. After a text
    // option, nothing is offered. Otherwise, a word starting with '-' completes option names, and
    // any other word completes file names.
    std::string script = "# bash completion for ravix-get, made by `ravix-get --completion bash`.\n"
                         "_ravix_get() {\n"
                         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
                         "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
                         "    # \"--dir=x\" comes as \"--dir\" \"=\" \"x\".\n"
                         "    if [[ $cur == = ]]; then\n"
                         "        cur=\n"
                         "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
                         "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
                         "    fi\n"
                         "    COMPREPLY=()\n"
                         "    case $prev in\n";
    script += "        " + directories +
              ")\n            COMPREPLY=($(compgen -d -- \"$cur\"))\n            return ;;\n";
    script +=
        "        " + files + ")\n            COMPREPLY=($(compgen -f -- \"$cur\"))\n            return ;;\n";
    script += choices;
    script += "        " + others + ")\n            return ;;\n";
    script += "    esac\n"
              "    if [[ $cur == -* ]]; then\n"
              "        COMPREPLY=($(compgen -W '" +
              words +
              "' -- \"$cur\"))\n"
              "        return\n"
              "    fi\n"
              "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
              "}\n"
              "complete -o filenames -F _ravix_get ravix-get\n";
    return script;
}

// Text inside an _arguments entry in single quotes: its own specials escaped.
std::string ZshEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// Builds one _arguments entry per option: its names, its help in brackets, and for an option that
// takes a value, the value's description and a completion action. A closing entry completes the
// remaining words.
std::string ZshScript() {
    std::string script = "#compdef ravix-get\n"
                         "# zsh completion for ravix-get, made by `ravix-get --completion zsh`.\n"
                         "_arguments -s -S \\\n";
    for (const TOptionRow& option : OptionTable()) {
        const bool takesValue = option.Kind != TValueKind::None;
        const std::string longName = "--" + std::string(option.Long) + (takesValue ? "=" : "");
        std::string names;
        if (option.Short != 0) {
            // With "+" the value may follow the letter in the same word or come as the next word.
            // The "(-x --long)" group stops the other spelling from being offered once one is
            // used. A leading '*' lets a Repeats option appear more than once.
            const std::string shortName = std::string("-") + option.Short + (takesValue ? "+" : "");
            names = std::string("'") + (option.Repeats ? "*" : "") + "(-" + option.Short + " --" +
                    std::string(option.Long) + ")'{" + shortName + "," + longName + "}'";
        } else {
            names = std::string("'") + (option.Repeats ? "*" : "") + longName;
        }
        std::string argument = names + "[" + ZshEscaped(OneLine(option.Help)) + "]";
        if (takesValue) {
            argument += ":" + ZshEscaped(option.Value) + ":";
            switch (option.Kind) {
            case TValueKind::Directory:
                argument += "_files -/";
                break;
            case TValueKind::File:
                argument += "_files";
                break;
            case TValueKind::Words:
                argument += "(" + std::string(option.Words) + ")";
                break;
            default:
                // A text value gets an action of one space, so zsh expects a value but lists no
                // candidates.
                argument += " ";
                break;
            }
        }
        script += "  " + argument + "' \\\n";
    }
    // Every word that is not an option (a link or a file) completes as a file name.
    script += "  '*:link or file:_files'\n";
    return script;
}

} // namespace

// Any other shell gives an empty string, and ApplyOption uses that emptiness to refuse a
// --completion value.
std::string CompletionScript(std::string_view shell) {
    if (shell == "bash") {
        return BashScript();
    }
    if (shell == "zsh") {
        return ZshScript();
    }
    return {};
}

} // namespace ravix::cli
