// Runs a generated "/objects.js" the way a page does (in a fresh context)
// and checks the widget definitions of every type the decoder's tree uses.
// Usage: node objects_script_check.mjs <objects.js> <expectations.json>
// Exit code 0 when every check holds; each failed check prints one line.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const [script, expectations] = process.argv.slice(2);
const context = {};
vm.createContext(context);
vm.runInContext(readFileSync(script, 'latin1') + '\n;this.WIDGET = WIDGET; this.WIDGETTYPE = WIDGETTYPE; this.GUI_INDEX = GUI_INDEX;', context);
const { WIDGET, WIDGETTYPE } = context;
const expected = JSON.parse(readFileSync(expectations, 'utf8'));
let failures = 0;
const fail = (text) => { console.log(text); failures += 1; };

if (context.GUI_INDEX !== expected.guiIndex) fail(`GUI_INDEX is ${context.GUI_INDEX}, expected ${expected.guiIndex}`);
if (Object.keys(WIDGETTYPE).length !== 26) fail(`WIDGETTYPE has ${Object.keys(WIDGETTYPE).length} names`);
for (const [id, fields] of Object.entries(expected.widgets)) {
  const widget = WIDGET[id];
  if (!widget) { fail(`WIDGET[${id}] is missing`); continue; }
  for (const [name, value] of Object.entries(fields)) {
    let actual = widget;
    for (const part of name.split('.')) actual = actual === undefined ? undefined : actual[part];
    if (name === 'type') actual = Object.keys(WIDGETTYPE).find((k) => WIDGETTYPE[k] === widget.type);
    if (JSON.stringify(actual) !== JSON.stringify(value))
      fail(`WIDGET[${id}].${name} is ${JSON.stringify(actual)}, expected ${JSON.stringify(value)}`);
  }
}
for (const id of expected.absent) if (WIDGET[id] !== undefined) fail(`WIDGET[${id}] should not exist`);
for (const [id, text] of Object.entries(expected.help ?? {}))
  if (WIDGET[id]?.help !== text) fail(`WIDGET[${id}].help is ${JSON.stringify(WIDGET[id]?.help)}`);
process.exit(failures === 0 ? 0 : 1);
