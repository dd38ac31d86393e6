// The sections of the settings view, in the order of its side list. A section is one
// module under settings/ that exports:
//   id        the path segment of its address, /admin/settings/<id>;
//   titleKey  the text key of its title;
//   mount(context)  draws the section into context.root (it may return a function that
//             the frame calls when the section is left); see frame.js for the context.
// A new section is one import and one entry here.
import * as adminAccess from "./admin-access.js";
import * as serverProcess from "./server-process.js";

export const sections = [adminAccess, serverProcess];
