// The page's texts: every visible text is a dotted key of web/locales/<code>.json (or
// of one of its parts <code>.<part>.json), rendered with named "{name}" placeholders. The
// grammar is the server's, so a language file the server accepted renders here the same
// way: a placeholder is "{", a non-empty name without "{", and the first "}" after it;
// "{}" and "{{a}}" are plain text, and an unclosed "{" leaves the rest plain. Pure: no
// DOM, no requests.

export const productName = "KESTRUM Server";

// Calls literal(text) for each run of plain text and placeholder(name) for each
// placeholder of `text`, in order.
function scan(text, literal, placeholder) {
  let position = 0;
  for (;;) {
    const open = text.indexOf("{", position);
    const close = open < 0 ? -1 : text.indexOf("}", open + 1);
    if (close < 0) {
      literal(text.slice(position));
      return;
    }
    literal(text.slice(position, open));
    const name = text.slice(open + 1, close);
    if (name !== "" && !name.includes("{")) {
      placeholder(name);
    } else {
      literal(text.slice(open, close + 1));
    }
    position = close + 1;
  }
}

// The distinct placeholder names of `text`, sorted.
export function placeholders(text) {
  const names = new Set();
  scan(text, () => {}, (name) => names.add(name));
  return [...names].sort();
}

// `template` with each placeholder replaced by its argument; "{product}" is the product
// name unless the caller gives it. A placeholder without an argument stays as written,
// so a missing argument shows instead of vanishing. Values are inserted as they are and
// never scanned again.
export function renderText(template, args = {}) {
  let out = "";
  scan(
    template,
    (text) => {
      out += text;
    },
    (name) => {
      if (Object.hasOwn(args, name)) {
        out += String(args[name]);
      } else if (name === "product") {
        out += productName;
      } else {
        out += `{${name}}`;
      }
    },
  );
  return out;
}

// The texts of one locale: the built-in table of "ja" or "en", or for any other locale
// the language file's entries (the bootstrap's localeEntries) over English. A key no
// table holds renders as the key itself.
export function createTexts(locale, builtin, entries = {}) {
  const english = builtin.en;
  const own = Object.hasOwn(builtin, locale) ? builtin[locale] : entries;
  const lookup = (key) => {
    if (Object.hasOwn(own, key)) {
      return own[key];
    }
    return Object.hasOwn(english, key) ? english[key] : undefined;
  };
  return {
    locale,
    has: (key) => lookup(key) !== undefined,
    // The placeholder names of the text of `key` (none for an unknown key).
    placeholdersOf: (key) => placeholders(lookup(key) ?? ""),
    t: (key, args = {}) => {
      const template = lookup(key);
      return template === undefined ? key : renderText(template, args);
    },
  };
}
