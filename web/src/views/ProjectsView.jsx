export default function ProjectsView() {
  return <section className="panel" />;
}
