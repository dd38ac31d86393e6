// The page's built-in texts of each language as the page merges them: <code>.json and
// its parts <code>.<part>.json.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const folder = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web", "locales");

export function builtinTexts(code) {
  const names = readdirSync(folder)
    .filter((name) => name === `${code}.json` || (name.startsWith(`${code}.`) && name.endsWith(".json")))
    .sort();
  return Object.assign({}, ...names.map((name) => JSON.parse(readFileSync(join(folder, name), "utf8"))));
}

export const en = builtinTexts("en");
export const ja = builtinTexts("ja");
