// Props: installedModels, defaultModel, onDefaultChanged.
export default function ModelsView() {
  return <section className="panel" />;
}
