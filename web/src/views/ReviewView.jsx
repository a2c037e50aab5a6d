export default function ReviewView() {
  return <section className="panel" />;
}
