// The view of the operations log, live: an empty state until its data is served. Bundled apart from
// the shell; everything it needs comes in the mount context.
export function mount(context) {
  context.showEmpty("views.operations");
}
