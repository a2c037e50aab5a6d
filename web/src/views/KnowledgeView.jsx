export default function KnowledgeView() {
  return <section className="panel" />;
}
